/*
 * Sets up a material manager over fake steps, with a temporary data folder and four configured
 * download node hosts, and drives materials into chosen states. bring() calls the manager, then
 * emits signals on the newest fake steps that call started, so each report lands on the step the
 * manager is waiting for. The destructor clears the global config only after the manager is gone.
 */
#include "TabFixture.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

QStringList TabFixture::nodeHosts()
{
    return {QStringLiteral("files.school.test"), QStringLiteral("fast.cloud.test"), QStringLiteral("hk.school.test"),
            QStringLiteral("fast-hk.cloud.test")};
}

TabFixture::TabFixture()
{
    KLConfig::setAppDataPathOverride(m_dir.filePath(QStringLiteral("School/Teacher")));
    KLDeployConfig::loadFromJson(
        QJsonObject{{QStringLiteral("downloadNodeHosts"), QJsonArray::fromStringList(nodeHosts())}});
    m_manager = std::make_unique<KLMaterialManager>(std::make_unique<TabFakeSteps>(&m_steps));
}

TabFixture::~TabFixture()
{
    // The manager goes first, while the data path and node hosts it was built with are still set.
    m_manager.reset();
    KLDeployConfig::loadFromJson(QJsonObject());
    KLConfig::setAppDataPathOverride(QString());
}

void TabFixture::putPageOnDisk(int materialId)
{
    const QString folder = KLConfig::materialPath() + QStringLiteral("/%1").arg(materialId);
    QDir().mkpath(folder);
    QFile page(folder + QStringLiteral("/template.html"));
    if (page.open(QIODevice::WriteOnly))
        page.write("<html></html>");
}

TabFakeStep* TabFixture::lastStep(const QString& kind) const
{
    for (int i = m_steps.size() - 1; i >= 0; --i) {
        if (m_steps[i] && m_steps[i]->kind == kind)
            return m_steps[i];
    }
    return nullptr;
}

int TabFixture::startedCount(const QString& kind) const
{
    int count = 0;
    for (const auto& step : m_steps) {
        if (step && step->kind == kind)
            ++count;
    }
    return count;
}

void TabFixture::bring(int materialId, Setup setup, float progress)
{
    if (setup == Setup::Known) {
        m_manager->getMaterialInfo(materialId);
        return;
    }
    if (setup == Setup::UnpackedOnDisk) {
        putPageOnDisk(materialId);
        return;
    }
    m_manager->queueDownload(materialId);
    TabFakeStep* info = lastStep(QStringLiteral("info"));
    // Without an info step there is nothing to report on, so the material stays as queueDownload
    // left it.
    if (setup == Setup::InfoRequested || !info)
        return;
    if (setup == Setup::InfoFailed) {
        emit info->failed();
        return;
    }
    const QString reply =
        QStringLiteral(R"({"code":0,"data":{"url":"","zipUrl":"https://%1/p%2.zip","fileName":"p%2.zip"}})")
            .arg(nodeHosts().first())
            .arg(materialId);
    emit info->succeeded(reply);
    TabFakeStep* download = lastStep(QStringLiteral("download"));
    if (!download)
        return;
    // Progress is reported before any failure, so a DownloadFailed material keeps the progress
    // given.
    emit download->progressed(progress);
    if (setup == Setup::DownloadFailed)
        emit download->failed();
}
