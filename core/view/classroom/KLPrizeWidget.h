#pragma once

#include <QPoint>
#include <QWidget>

class QLabel;
class QMovie;
class QPropertyAnimation;

// The award animation: a frameless, transparent tool window over the screen that shows its parent
// (the rewarded participant's tile). It plays the reward picture once, large in the middle of that
// screen, then flies it, shrunk to a third, onto the target point and reports the end; the owner
// deletes it in answer. Deleting it at any moment stops the picture and the flight and reports
// nothing. Main thread only.
class KLPrizeWidget : public QWidget
{
    Q_OBJECT

public:
    // Covers the screen that shows parent (the primary screen without a parent) from its top-left
    // corner and starts the picture.
    explicit KLPrizeWidget(QWidget* parent);
    ~KLPrizeWidget() override;

    // The point the picture flies to, in global coordinates (the tile's centre). Call it before the
    // picture has played.
    void setPos(const QPoint& pos);

    // Side of the reward picture in pixels; the flight ends at a third of it.
    static constexpr int kPictureSide = 580;
    static constexpr int kFlightMs = 1200;
    static constexpr int kMovieSpeedPercent = 250;

signals:
    void onAnimationFinished();

public slots:
    // Starts the flight from where the picture is to the target.
    void onMovieFinished();

private:
    QLabel* m_label = nullptr;                 // child
    QMovie* m_movie = nullptr;                 // owned
    QPropertyAnimation* m_animation = nullptr; // owned; null until the picture has played
    QPoint m_target;                           // global
};
