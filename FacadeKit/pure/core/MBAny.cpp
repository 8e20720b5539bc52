/*
 * Each MBAny owns its content alone: copies deep-copy it through the virtual copy, and destruction
 * deletes it.
 */
#include "MBAny.h"

#include <utility>

MBAny::MBAny() : m_content(nullptr) {}

MBAny::MBAny(const MBAny& other) : m_content(other.m_content != nullptr ? other.m_content->copy() : nullptr) {}

MBAny& MBAny::operator=(const MBAny& other)
{
    if (this != &other) {
        MBAny tmp(other);
        std::swap(m_content, tmp.m_content);
    }
    return *this;
}

MBAny::~MBAny()
{
    delete m_content;
    m_content = nullptr;
}
