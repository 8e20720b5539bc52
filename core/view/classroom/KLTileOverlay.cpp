#include "KLTileOverlay.h"

#include "HYCpuVideoRender.h"
#include "HYVideoRender.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace {

// Events after which widgets of a bar may have moved: the whole bar is made again. A layout request is
// not one of them: a restyled button asks for one, and whatever the layout then moves tells so itself.
bool movesWidgets(QEvent::Type type)
{
    switch (type) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
    case QEvent::ZOrderChange: return true;
    default: return false;
    }
}

// Events after which a widget may look different where it is.
bool changesLook(QEvent::Type type)
{
    switch (type) {
    case QEvent::EnabledChange:
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::LanguageChange:
    case QEvent::ActivationChange:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::DynamicPropertyChange: return true;
    default: return false;
    }
}

// Per column of a picture, the first and the last row holding a pixel that is not wholly transparent;
// top > bottom where a column holds none. Columns first to last are scanned again.
void scanColumns(const QImage& picture, int first, int last, std::vector<int>& top, std::vector<int>& bottom)
{
    // The size read once: QImage's getters are calls into Qt, not inlined.
    const int height = picture.height();
    for (int x = first; x <= last; ++x) {
        top[x] = height;
        bottom[x] = -1;
    }
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = first; x <= last; ++x) {
            if (qAlpha(row[x]) != 0) {
                top[x] = std::min(top[x], y);
                bottom[x] = y;
            }
        }
    }
}

// The parts of a picture where anything is drawn, from its columns: runs of columns holding a drawn
// pixel, each from the run's first row holding one to its last. Painting the rest over the video would
// change nothing; runs closer than kJoinedGapColumns are drawn as one, which costs less than drawing
// them apart.
constexpr int kJoinedGapColumns = 32;
QVector<QRect> drawnParts(const std::vector<int>& top, const std::vector<int>& bottom, int height)
{
    const int width = int(top.size());
    QVector<QRect> parts;
    for (int x = 0; x < width;) {
        if (bottom[x] < 0) {
            ++x;
            continue;
        }
        const int start = x;
        int first = height;
        int last = -1;
        while (x < width && bottom[x] >= 0) {
            first = std::min(first, top[x]);
            last = std::max(last, bottom[x]);
            ++x;
        }
        const QRect run(start, first, x - start, last - first + 1);
        if (!parts.isEmpty() && start - parts.last().right() - 1 <= kJoinedGapColumns)
            parts.last() |= run; // the bounding rectangle of both, the gap between them included
        else
            parts.append(run);
    }
    return parts;
}

} // namespace

KLTileOverlay::KLTileOverlay(HYVideoRender* view, const QList<QWidget*>& bars, QObject* parent)
    : QObject(parent), m_view(view), m_pictures(bars.size()), m_columns(bars.size()), m_drawnParts(bars.size()),
      m_stale(bars.size()), m_wholeStale(bars.size(), true)
{
    for (QWidget* bar : bars) {
        m_bars.append(bar);
        watch(bar);
    }
    // Beneath the view, which lets the mouse through to them.
    view->raise();
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    view->setOverlayPainter([this](QPainter& painter, const QRect& area) { paint(painter, area); });
    changed();
}

KLTileOverlay::~KLTileOverlay()
{
    if (m_view)
        m_view->setOverlayPainter(nullptr);
}

void KLTileOverlay::watch(QWidget* widget)
{
    widget->installEventFilter(this);
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        connect(button, &QAbstractButton::toggled, this, [this, button] { changed(button); });
    for (QWidget* child : widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        watch(child);
}

int KLTileOverlay::barOf(const QWidget* widget) const
{
    for (int i = 0; i < m_bars.size(); ++i) {
        if (m_bars.at(i) != nullptr && (widget == m_bars.at(i) || m_bars.at(i)->isAncestorOf(widget)))
            return i;
    }
    return -1;
}

void KLTileOverlay::changed(QWidget* widget)
{
    const int bar = widget != nullptr ? barOf(widget) : -1;
    if (bar < 0 || widget == m_bars.at(bar)) {
        for (int i = 0; i < m_bars.size(); ++i) {
            if (widget == nullptr || i == bar)
                m_wholeStale[i] = true;
        }
    } else {
        m_stale[bar] += QRect(widget->mapTo(m_bars.at(bar), QPoint()), widget->size());
    }
    if (m_renderQueued)
        return;
    m_renderQueued = true;
    // After the change is done with (an event is filtered before its widget takes it) and outside any
    // paint: the pictures are made with the widgets' own painting.
    QMetaObject::invokeMethod(this, &KLTileOverlay::render, Qt::QueuedConnection);
}

bool KLTileOverlay::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    if (m_rendering || widget == nullptr)
        return QObject::eventFilter(watched, event);
    if (movesWidgets(event->type())) {
        if (event->type() == QEvent::ChildAdded) {
            auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
            if (child != nullptr)
                watch(child);
        }
        const int bar = barOf(widget);
        if (bar >= 0)
            changed(m_bars.at(bar));
    } else if (changesLook(event->type())) {
        changed(widget);
    }
    return QObject::eventFilter(watched, event);
}

void KLTileOverlay::render()
{
    m_renderQueued = false;
    if (!m_view)
        return;
    auto* cpu = m_view->findChild<HYCpuVideoRender*>();
    m_rendering = true;
    for (int i = 0; i < m_bars.size(); ++i) {
        QWidget* bar = m_bars.at(i);
        const bool whole = m_wholeStale.at(i);
        const QRegion part = m_stale.at(i);
        m_wholeStale[i] = false;
        m_stale[i] = QRegion();
        if (!whole && part.isEmpty())
            continue;
        QImage& picture = m_pictures[i];
        Columns& columns = m_columns[i];
        const QPoint at = bar != nullptr ? barOffset(bar) : QPoint();
        const QRect before = picture.isNull() || bar == nullptr ? QRect() : QRect(at, picture.size());
        if (bar == nullptr || !bar->isVisible() || bar->size().isEmpty()) {
            picture = QImage();
            columns = Columns();
        } else if (whole || picture.size() != bar->size()) {
            // A picture of the same size is cleared and used again: a fresh one is fresh memory to fault in.
            if (picture.size() != bar->size())
                picture = QImage(bar->size(), QImage::Format_ARGB32_Premultiplied);
            picture.fill(Qt::transparent);
            bar->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
            columns.top.resize(size_t(picture.width()));
            columns.bottom.resize(size_t(picture.width()));
            scanColumns(picture, 0, picture.width() - 1, columns.top, columns.bottom);
        } else {
            // Only where the widget that changed lies: cleared, then painted again by the bar; only its
            // columns can have changed.
            const QRect box = part.boundingRect() & bar->rect();
            QPainter clear(&picture);
            clear.setCompositionMode(QPainter::CompositionMode_Source);
            clear.fillRect(box, Qt::transparent);
            clear.end();
            bar->render(&picture, box.topLeft(), QRegion(box), QWidget::DrawChildren);
            if (!box.isEmpty())
                scanColumns(picture, box.left(), box.right(), columns.top, columns.bottom);
        }
        m_drawnParts[i] = drawnParts(columns.top, columns.bottom, picture.height());
        if (cpu == nullptr)
            continue;
        // The view paints the pictures; the bars beneath it paint themselves wherever it shows none.
        cpu->update(before.united(whole || bar == nullptr ? QRect(at, bar != nullptr ? bar->size() : QSize())
                                                          : part.boundingRect().translated(at)));
    }
    m_rendering = false;
}

QPoint KLTileOverlay::barOffset(const QWidget* bar) const
{
    // The view's picture fills the tile's view from its corner, so both share their coordinates. A bar
    // beside the view needs no walk to the window.
    if (bar->parentWidget() == m_view->parentWidget())
        return bar->pos() - m_view->pos();
    return bar->mapTo(bar->window(), QPoint()) - m_view->mapTo(m_view->window(), QPoint());
}

void KLTileOverlay::paint(QPainter& painter, const QRect& area)
{
    if (!m_view)
        return;
    // Called for every part of a paint the view clips to.
    for (int i = 0; i < m_bars.size(); ++i) {
        const QWidget* bar = m_bars.at(i);
        if (bar == nullptr || m_pictures.at(i).isNull())
            continue;
        const QPoint at = barOffset(bar);
        // Only what falls in area: the rest would be clipped away, at a cost.
        for (const QRect& part : m_drawnParts.at(i)) {
            const QRect shown = part.translated(at) & area;
            if (!shown.isEmpty())
                painter.drawImage(shown.topLeft(), m_pictures.at(i), shown.translated(-at));
        }
    }
}
