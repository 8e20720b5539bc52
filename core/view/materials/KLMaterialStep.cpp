/*
 * Defines the step base's constructor, which stores the material id, and both destructors.
 */
#include "KLMaterialStep.h"

KLMaterialStep::KLMaterialStep(int materialId, QObject* parent) : QObject(parent), m_materialId(materialId) {}

KLMaterialStep::~KLMaterialStep() = default;

KLMaterialSteps::~KLMaterialSteps() = default;
