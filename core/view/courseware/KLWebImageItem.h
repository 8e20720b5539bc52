#pragma once

#include "KLWebItem.h"

#include <QPixmap>

class QLabel;

// A still picture overlay, stretched to fill its place (its proportions are not kept). Main thread only.
class KLWebImageItem : public KLWebItem
{
public:
    explicit KLWebImageItem(QWidget* parent = nullptr);
    ~KLWebImageItem() override;

    // Loads the picture (only from inside the package) and places the item.
    void setupInfo(const KLWebDecoratorItemInfo& info) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* label = nullptr;
    QPixmap pixmap; // null until a picture was loaded
};
