/*
 * Gives the back-end base a parent-passing constructor and a default destructor.
 */
#include "QtAVStandInBackend.h"

QtAVStandInBackend::QtAVStandInBackend(QObject* parent) : QObject(parent) {}

QtAVStandInBackend::~QtAVStandInBackend() = default;
