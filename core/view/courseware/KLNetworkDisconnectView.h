#pragma once

#include <QWidget>

class Ui_KLNetworkDisconnectView;

// The red banner laid across the top of the courseware pane while the signalling or the media
// connection of the live class is lost. A plain form: the pane decides when it exists and where.
// Main thread only.
class KLNetworkDisconnectView : public QWidget
{
    Q_OBJECT
public:
    explicit KLNetworkDisconnectView(QWidget* parent = nullptr);
    ~KLNetworkDisconnectView() override;

private:
    Ui_KLNetworkDisconnectView* ui = nullptr;
};
