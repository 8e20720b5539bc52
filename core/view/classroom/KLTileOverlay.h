#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QVector>

#include <vector>

class HYVideoRender;
class QPainter;
class QWidget;

// What lies over a tile's video (its title and tool bars), painted by the video view itself from a
// picture kept of each bar. The bars lie beneath the view, which takes no mouse input, so clicks,
// hovering and cursors still reach them; a new frame then repaints the view alone (the picture and the
// bars' pictures over it) instead of the view and every label and button over it.
//
// A bar's picture is made again whenever the bar may look different: whatever a widget is told by an
// event (shown, hidden, moved, resized, enabled, restyled, hovered, pressed, focused), a checkable button
// switched, and what the tile reports with changed() (a text it set). Without a picture in the view
// (no frame, muted) the bars show themselves through the transparent view. Main thread only.
class KLTileOverlay : public QObject
{
    Q_OBJECT

public:
    // bars: the widgets over the video, in the order they are painted; view: the tile's video view.
    KLTileOverlay(HYVideoRender* view, const QList<QWidget*>& bars, QObject* parent);
    // Takes the painting back from the view.
    ~KLTileOverlay() override;

    // Something of the bars changed that tells nobody (a label's text): the part of their pictures that
    // widget covers is made again (null: the whole of every bar).
    void changed(QWidget* widget = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QWidget* widget);
    // The index of the bar widget lies in, or -1.
    int barOf(const QWidget* widget) const;
    void render();
    // Where bar lies in the view's coordinates. m_view must be set.
    QPoint barOffset(const QWidget* bar) const;
    // Draws the pictures' parts that lie in area (the view's coordinates).
    void paint(QPainter& painter, const QRect& area);

    // Per column of a bar's picture, the first and the last row drawn in it (top > bottom: none).
    struct Columns
    {
        std::vector<int> top;
        std::vector<int> bottom;
    };

    QPointer<HYVideoRender> m_view;
    QList<QPointer<QWidget>> m_bars;
    QVector<QImage> m_pictures;           // one per bar, in its own coordinates
    QVector<Columns> m_columns;           // of each picture
    QVector<QVector<QRect>> m_drawnParts; // of each picture, where it is not wholly transparent
    // What to make again of each bar, in its coordinates; a whole bar when its widgets moved.
    QVector<QRegion> m_stale;
    QVector<bool> m_wholeStale;
    bool m_renderQueued = false;
    bool m_rendering = false;
};
