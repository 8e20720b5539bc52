/*
 * Empty base class that gives the messaging engine's signals a QObject.
 */
#include "HYLiveImObject.h"

HYLiveImObject::HYLiveImObject(QObject* parent) : QObject(parent) {}
