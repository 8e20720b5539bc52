#include "OssClientSlot.h"

#include "KLDeployConfig.h"

#include "ClientConfiguration.h"
#include "OssClient.h"

OssClientSlot::OssClientSlot() = default;

OssClientSlot::~OssClientSlot() = default;

oss::OssClient* OssClientSlot::create(const std::string& endPoint)
{
    const KLDeployConfig deploy = KLDeployConfig::current();
    oss::ClientConfiguration configuration;
    // An https end point of a deployment whose certificate no system CA signs is trusted through the
    // deployment's own CA file, as every other https request of the program.
    if (!deploy.caFile().isEmpty()) {
        configuration.caFile = deploy.caFile().toLocal8Bit().toStdString();
    }
    auto client = std::make_unique<oss::OssClient>(endPoint, deploy.ossAccessKeyId().toStdString(),
                                                   deploy.ossAccessKeySecret().toStdString(), configuration);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        client->DisableRequest();
    }
    m_client = std::move(client);
    return m_client.get();
}

void OssClientSlot::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    if (m_client) {
        m_client->DisableRequest();
    }
}

void OssClientSlot::applyDefaults(std::string* bucket, std::string* endPoint)
{
    if (!bucket->empty() && !endPoint->empty()) {
        return;
    }
    const KLDeployConfig deploy = KLDeployConfig::current();
    *bucket = deploy.ossDefaultBucket().toLocal8Bit().toStdString();
    *endPoint = deploy.ossDefaultEndPoint().toLocal8Bit().toStdString();
}
