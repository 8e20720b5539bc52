#include "KLScheduleMaterials.h"

#include <QHash>
#include <QPointer>

namespace {

// Until a material manager is installed: every package is waiting, and a download fails at once (reported
// on the next turn of the event loop, as a real download would report).
class OfflineMaterials final : public KLScheduleMaterials
{
public:
    Info getMaterialInfo(int materialId) override { return infos.value(materialId); }
    void queueDownload(int materialId) override { fail(materialId); }
    void syncDownload(int materialId) override { fail(materialId); }
    void cancel() override {}
    void remove(int materialId) override
    {
        if (infos.remove(materialId) > 0)
            emit onMaterialRemoved(materialId);
    }
    void clear() override
    {
        infos.clear();
        emit onMaterialClear();
    }

private:
    void fail(int materialId)
    {
        QMetaObject::invokeMethod(
            this,
            [this, materialId] {
                infos[materialId].state = InfoFailed;
                emit onMaterialInfoChanged(materialId);
            },
            Qt::QueuedConnection);
    }
    QHash<int, Info> infos;
};

QPointer<KLScheduleMaterials> g_source;

} // namespace

KLScheduleMaterials* KLScheduleMaterials::instance()
{
    static OfflineMaterials offline;
    return g_source ? g_source.data() : &offline;
}

void KLScheduleMaterials::setInstance(KLScheduleMaterials* source)
{
    g_source = source;
}
