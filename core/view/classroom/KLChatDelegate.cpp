/*
 * Lays out, paints and sizes chat rows for a list view. getRenderRect places the badge, bubble and
 * text from the measured text size. paint draws into those rectangles, and sizeHint uses the same
 * measurement for the row height. Measurements are cached by the line's model serial for one model
 * and one row width, so relayouts of unchanged rows skip font measuring. A double-click copies the
 * row's text.
 */
#include "KLChatDelegate.h"

#include "KLChatInfo.h"
#include "KLChatModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace {

// With a 400 px row the text wraps inside a 260 px box. The height is only a starting box, since
// wrapped text measures taller.
constexpr int kTextMarginPx = 140; // the text box is the row width less this
constexpr int kTextBoxHeightPx = 30;
constexpr int kBadgePx = 30;
constexpr int kBubblePaddingPx = 10;
constexpr int kRowGapPx = 10;
const QColor kOwnFill(0xab, 0x7a, 0xff);

int textFlags(bool mine)
{
    // Own lines align right and others left; TextWrapAnywhere can break inside a word, so a long
    // unbroken string still wraps.
    return Qt::AlignTop | (mine ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextWrapAnywhere;
}

} // namespace

KLChatDelegate::KLChatDelegate(QObject* parent) : QStyledItemDelegate(parent)
{
    m_font.setFamily(QStringLiteral("Microsoft YaHei"));
    m_font.setPixelSize(14);
}

KLChatInfo KLChatDelegate::lineOf(const QModelIndex& index)
{
    return index.data(Qt::UserRole).value<KLChatInfo>();
}

int KLChatDelegate::rowWidth(const QStyleOptionViewItem& option)
{
    // sizeHint may come with an empty rectangle, so the view's viewport width is used instead.
    // Without a view the width is 0, and measure then falls back to a 1 px box.
    if (option.rect.width() > 0)
        return option.rect.width();
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
        return view->viewport()->width();
    return 0;
}

QSize KLChatDelegate::textSize(const QModelIndex& index, int width, const KLChatInfo* line) const
{
    // Serial 0 means the index is not from a KLChatModel, so the size is measured every time and
    // never cached.
    const quint64 serial = KLChatModel::serialOf(index);
    if (serial == 0)
        return measure(line != nullptr ? *line : lineOf(index), width);
    // Cached sizes hold only for one model and one row width, so any change of either starts the
    // cache empty.
    if (index.model() != m_measuredModel || width != m_measuredWidth) {
        m_textSizes.clear();
        m_measuredModel = index.model();
        m_measuredWidth = width;
    }
    const auto known = m_textSizes.constFind(serial);
    if (known != m_textSizes.constEnd())
        return *known;
    // Lines that left the model leave their sizes behind: starting afresh now and then costs one
    // measure per kept line, spread over as many new ones.
    if (m_textSizes.size() >= 2 * KLChatModel::kMaxLines)
        m_textSizes.clear();
    const QSize size = measure(line != nullptr ? *line : lineOf(index), width);
    m_textSizes.insert(serial, size);
    return size;
}

QSize KLChatDelegate::measure(const KLChatInfo& line, int width) const
{
    // Counts real measurements only; a cache hit in textSize does not reach here.
    ++m_measureCount;
    const QFontMetrics metrics(m_font);
    // A row narrower than the margins still measures in a box one pixel wide, never a negative one.
    const QRect box(0, 0, qMax(1, width - kTextMarginPx), kTextBoxHeightPx);
    return metrics.boundingRect(box, textFlags(line.mine), line.text).size();
}

QVector<QRect> KLChatDelegate::getRenderRect(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const KLChatInfo line = lineOf(index);
    const int width = rowWidth(option);
    const int left = option.rect.left();
    const int top = option.rect.top();
    const QSize text = textSize(index, width, &line);
    const int bw = text.width();
    const int bh = text.height();

    // For an own line with width 400, left 0 and bw 100, the badge is at x 360 and the bubble at x
    // 230 with width 120, ending at 350. The text is at x 240, 10 px inside the bubble.
    QVector<QRect> rects(3);
    if (line.mine) {
        rects[Badge] = QRect(left + width - 40, top, kBadgePx, kBadgePx);
        rects[Bubble] = QRect(left + width - bw - 70, top, bw + 2 * kBubblePaddingPx, bh + 2 * kBubblePaddingPx);
        rects[Text] = QRect(left + width - bw - 60, top + kBubblePaddingPx, bw, bh);
    } else {
        // Other lines mirror this: the badge is at 10, the bubble starts at 50 and the text at 60.
        rects[Badge] = QRect(left + 10, top, kBadgePx, kBadgePx);
        rects[Bubble] = QRect(left + 50, top, bw + 2 * kBubblePaddingPx, bh + 2 * kBubblePaddingPx);
        rects[Text] = QRect(left + 60, top + kBubblePaddingPx, bw, bh);
    }
    return rects;
}

void KLChatDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const KLChatInfo line = lineOf(index);
    const QVector<QRect> rects = getRenderRect(option, index);
    // The same fill colour is used for the badge and the bubble, so both show whose line it is.
    const QColor fill = line.mine ? kOwnFill : QColor(Qt::white);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(Qt::black, 1));
    painter->setBrush(fill);

    const QRect badge = rects[Badge];
    // Radii of half the width and height turn the 30 px square badge into a circle.
    painter->drawRoundedRect(badge, badge.width() / 2.0, badge.height() / 2.0);
    QFont badgeFont = m_font;
    badgeFont.setPixelSize(9);
    painter->setFont(badgeFont);
    painter->drawText(badge, Qt::AlignCenter, line.mine ? QStringLiteral("Me") : QStringLiteral("Other"));

    painter->drawRoundedRect(rects[Bubble], 6, 6);

    // drawText never interprets markup: a received "<b>" is shown as those characters.
    painter->setFont(m_font);
    painter->drawText(rects[Text], Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, line.text);
    painter->restore();
}

QSize KLChatDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int width = rowWidth(option);
    // The row height is the text height, bubble padding above and below, and a 10 px gap. For
    // example, a 17 px text gives 47 px.
    return QSize(width, textSize(index, width).height() + 2 * kBubblePaddingPx + kRowGapPx);
}

bool KLChatDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index)
{
    // The event is still passed to the base class, so the double-click's default handling is
    // unchanged.
    if (event->type() == QEvent::MouseButtonDblClick && index.isValid())
        QApplication::clipboard()->setText(lineOf(index).text);
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
