/*
 * Empty base class that gives the signalling client's signals a QObject.
 */
#include "HYLiveImClientObject.h"

HYLiveImClientObject::HYLiveImClientObject(QObject* parent) : QObject(parent) {}
