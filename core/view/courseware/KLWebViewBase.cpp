/*
 * Gives the abstract page widget its constructor and defaulted destructor.
 */
#include "KLWebViewBase.h"

KLWebViewBase::KLWebViewBase(QWidget* parent) : QWidget(parent) {}

KLWebViewBase::~KLWebViewBase() = default;
