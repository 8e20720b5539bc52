/*
 * Wires the materials tab's form to the material manager. The constructor fills the node box,
 * connects the buttons and the manager's signals, and subscribes to the lesson bus event. Each
 * lesson event rebuilds both m_coursewares and the list rows in the same order, so row i shows
 * lesson i; onDownload relies on that to map checked rows to material ids. The node box writes the
 * selected node's host to the ini key that the manager reads.
 */
#include "KLMaterialDelegate.h"

#include "KLMaterialItem.h"
#include "KLMaterialManager.h"
#include "ui_KLMaterialWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "MBEventDispatcher.h"

#include <QListWidgetItem>
#include <QVariantMap>

namespace {
const QString kAcceUrlKey = QStringLiteral("acceUrl");
const QString kLessonEvent = QStringLiteral("EVT_CURLESSON_CHANGE");
} // namespace

KLMaterialDelegate::KLMaterialDelegate(Ui_KLMaterialWidget* form, KLMaterialManager* manager)
    : m_form(form), m_manager(manager ? manager : KLMaterialManager::instance())
{
    // Filled before currentTextChanged is connected, so adding items and setting the index do not
    // write the ini key back.
    initDownNodes();
    connect(m_form->btnCourseDownload, &QPushButton::clicked, this, &KLMaterialDelegate::onDownload);
    connect(m_form->btnCourseCancel, &QPushButton::clicked, this, &KLMaterialDelegate::onCancel);
    connect(m_form->downloadNodes, &QComboBox::currentTextChanged, this, &KLMaterialDelegate::onDownloadNodesChanged);
    connect(m_manager, &KLMaterialManager::onMaterialInfoChanged, this, &KLMaterialDelegate::onMaterialInfoChanged);
    connect(m_manager, &KLMaterialManager::onMaterialClear, this, &KLMaterialDelegate::onMaterialClear);
    MBEventDispatcher::instance()->addEventListener(kLessonEvent, &KLMaterialDelegate::onWeekLessonChanged, this);
}

KLMaterialDelegate::~KLMaterialDelegate()
{
    MBEventDispatcher::instance()->removeEventListener(kLessonEvent, &KLMaterialDelegate::onWeekLessonChanged, this);
}

void KLMaterialDelegate::initDownNodes()
{
    m_nodes = KLDownNodes::configuredNodes();
    QString current = KLConfig::getIniValue(kAcceUrlKey).toString();
    // Only role 0 with no stored choice gets the default. For any other role the value stays
    // empty, and the loop below selects the first node.
    if (current.isEmpty() && KLAppConfig::instance()->getSelfInfo().role == 0) {
        const QString teacherHost = m_nodes.value(KLDownNodes::kTeacherDefaultIndex).host;
        // A deployment without that node has nothing to offer; leave the package addresses alone.
        if (!teacherHost.isEmpty()) {
            KLConfig::setIniValue(kAcceUrlKey, teacherHost);
            current = teacherHost;
        }
    }
    // Stays 0 when no host matches; with duplicate hosts the last matching entry wins.
    int chosen = 0;
    for (int i = 0; i < m_nodes.size(); ++i) {
        // An unconfigured node (empty host) never counts as the stored choice.
        if (!m_nodes[i].host.isEmpty() && m_nodes[i].host == current) {
            chosen = i;
        }
        // Each entry carries its host as item data, which onDownloadNodesChanged stores.
        m_form->downloadNodes->addItem(m_nodes[i].name, m_nodes[i].host);
    }
    m_form->downloadNodes->setCurrentIndex(chosen);
}

void KLMaterialDelegate::onWeekLessonChanged(const QString&, const MBAny& payload)
{
    // Cast first: a payload of another type throws before anything shown has changed.
    const auto lessons = payload.cast<QVector<QVariantMap>>();
    m_coursewares.clear();
    for (const QVariantMap& lesson : lessons) {
        KLCoursewareInfo info;
        info.materialId = lesson.value(QStringLiteral("materialId")).toInt();
        info.name = lesson.value(QStringLiteral("name")).toString();
        info.tchLessonId = lesson.value(QStringLiteral("tchLessonId")).toInt();
        m_coursewares.append(info);
    }

    QListWidget* list = m_form->courseListWidget;
    // The list owns the row widgets, so m_rows is emptied together with it and never keeps rows of
    // an earlier lesson list.
    list->clear();
    m_rows.clear();
    for (int i = 0; i < m_coursewares.size(); ++i) {
        auto* row = new KLMaterialItem(list, m_manager);
        auto* item = new QListWidgetItem(list);
        row->setMode(KLMaterialMode::Material);
        row->setCoursewareInfo(m_coursewares[i]);
        // The row's size at this point becomes the item's size hint, so the row is set up fully
        // before this.
        item->setSizeHint(row->size());
        list->insertItem(i, item);
        list->setItemWidget(item, row);
        m_rows.append(row);
    }
}

void KLMaterialDelegate::onDownload()
{
    QListWidget* list = m_form->courseListWidget;
    // Both bounds are checked so that neither m_coursewares nor the list is indexed past its end.
    for (int i = 0; i < m_coursewares.size() && i < list->count(); ++i) {
        auto* row = qobject_cast<KLMaterialItem*>(list->itemWidget(list->item(i)));
        if (row && row->getIsChecked()) {
            // queueDownload skips ids already queued or past Known, InfoFailed and Failed, so
            // pressing the button twice adds nothing.
            m_manager->queueDownload(m_coursewares[i].materialId);
        }
    }
}

void KLMaterialDelegate::onCancel()
{
    for (KLMaterialItem* row : qAsConst(m_rows)) {
        row->setIsCanCheck(true);
    }
    // Stops every running step and empties the manager's queue, not only the checked lessons.
    m_manager->cancel();
}

void KLMaterialDelegate::onDownloadNodesChanged(const QString&)
{
    // Stores the entry's host, not its shown text; an unconfigured node stores an empty host.
    KLConfig::setIniValue(kAcceUrlKey, m_form->downloadNodes->currentData().toString());
}

void KLMaterialDelegate::onMaterialInfoChanged(int) {}

void KLMaterialDelegate::onMaterialClear()
{
    // Once the manager has dropped every record, every row can be checked again.
    for (KLMaterialItem* row : qAsConst(m_rows)) {
        row->setIsCanCheck(true);
    }
}
