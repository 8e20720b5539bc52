#pragma once

#include "KLWebItem.h"

#include <QSize>

class QLabel;
class QMovie;

// An animated picture overlay. It places itself once the animation reports its first frame size and is
// stretched to fill its place. Main thread only.
class KLWebGifItem : public KLWebItem
{
public:
    explicit KLWebGifItem(QWidget* parent = nullptr);
    ~KLWebGifItem() override;

    // Starts the animation (only from inside the package).
    void setupInfo(const KLWebDecoratorItemInfo& info) override;
    void onWindowMove() override;

    QMovie* getMovie() const { return movie; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void onMovieResized(const QSize& size);

    QWidget* movieBox = nullptr;
    QMovie* movie = nullptr; // owned by movieBox
    QLabel* label = nullptr; // child of movieBox
    QSize movieSize{0, 0};   // 0 by 0 until the first frame size was seen
};
