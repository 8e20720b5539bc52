#pragma once

#include <QFont>
#include <QHash>
#include <QRect>
#include <QStyledItemDelegate>
#include <QVector>

struct KLChatInfo;

// Paints a chat line as a round badge ("Me" / "Other") beside a rounded bubble holding the text, own
// lines on the right, others on the left. Texts are drawn as plain text, never as markup. A
// double-click on a row copies its text to the clipboard. Main thread only.
//
// A line of a KLChatModel is measured once per row width: the list lays all its rows out again
// whenever one is added, and measuring wrapped text is what made that cost grow with every line.
class KLChatDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit KLChatDelegate(QObject* parent = nullptr);

    enum RenderRect
    {
        Bubble = 0,
        Text = 1,
        Badge = 2,
    };

    // The row's rectangles in the order bubble, text, badge (index with RenderRect).
    QVector<QRect> getRenderRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    QFont font() const { return m_font; }
    // How many times a line's text was measured so far (for tests and benchmarks of the list's cost).
    int measureCount() const { return m_measureCount; }

private:
    static KLChatInfo lineOf(const QModelIndex& index);
    // The row width; a list view may ask for a size hint with an empty option rectangle.
    static int rowWidth(const QStyleOptionViewItem& option);
    // The measured size of the text (bw x bh) inside its wrapping box, from the cache when the index's
    // line was measured at this width before; line is read from index when not given.
    QSize textSize(const QModelIndex& index, int rowWidth, const KLChatInfo* line = nullptr) const;
    QSize measure(const KLChatInfo& line, int rowWidth) const;

    QFont m_font;
    // Measured text sizes by line (KLChatModel::serialOf) for one model and one row width.
    mutable QHash<quint64, QSize> m_textSizes;
    mutable const QAbstractItemModel* m_measuredModel = nullptr;
    mutable int m_measuredWidth = -1;
    mutable int m_measureCount = 0;
};
