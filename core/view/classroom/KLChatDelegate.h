#pragma once

#include <QFont>
#include <QRect>
#include <QStyledItemDelegate>
#include <QVector>

struct KLChatInfo;

// Paints a chat line as a round badge ("Me" / "Other") beside a rounded bubble holding the text, own
// lines on the right, others on the left. Texts are drawn as plain text, never as markup. A
// double-click on a row copies its text to the clipboard. Main thread only.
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

private:
    static KLChatInfo lineOf(const QModelIndex& index);
    // The row width; a list view may ask for a size hint with an empty option rectangle.
    static int rowWidth(const QStyleOptionViewItem& option);
    // The measured size of the text (bw x bh) inside its wrapping box.
    QSize textSize(const KLChatInfo& line, int rowWidth) const;

    QFont m_font;
};
