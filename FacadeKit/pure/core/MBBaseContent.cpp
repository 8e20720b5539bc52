/*
 * The virtual destructor is defined out of line, so it is emitted in this translation unit.
 */
#include "MBBaseContent.h"

MBBaseContent::~MBBaseContent() = default;
