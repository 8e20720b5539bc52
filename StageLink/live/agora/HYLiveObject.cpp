/*
 * Passes parent to QObject; Qt's moc generates the signals' bodies.
 */
#include "HYLiveObject.h"

HYLiveObject::HYLiveObject(QObject* parent) : QObject(parent) {}
