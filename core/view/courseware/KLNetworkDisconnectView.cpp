#include "KLNetworkDisconnectView.h"

#include "ui_KLNetworkDisconnectView.h"

KLNetworkDisconnectView::KLNetworkDisconnectView(QWidget* parent) : QWidget(parent)
{
    ui = new Ui_KLNetworkDisconnectView;
    ui->setupUi(this);
}

KLNetworkDisconnectView::~KLNetworkDisconnectView()
{
    delete ui;
    ui = nullptr;
}
