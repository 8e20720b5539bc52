#include "KLPageCompositing.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>

namespace KLPageCompositing {

bool isSoftwareRasteriser(const QByteArray& renderer)
{
    const QByteArray name = renderer.toLower();
    // Mesa: llvmpipe, softpipe, the old swrast ("Software Rasterizer") and the OpenSWR driver;
    // Google's SwiftShader; Windows' WARP device as a D3D12-backed Mesa shows it.
    static const std::array<const char*, 6> kNames = {"llvmpipe", "softpipe",    "software rasterizer",
                                                      "swrast",   "swiftshader", "basic render driver"};
    for (const char* known : kNames) {
        if (name.contains(known))
            return true;
    }
    return name.startsWith("swr (") || name == "swr";
}

QByteArray openGLRenderer()
{
    // The context Qt made with the application object for the engine to share (Qt::AA_ShareOpenGLContexts):
    // asking it costs no context of its own, which at start-up would be a few milliseconds more.
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (context == nullptr)
        return {};
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface))
        return {};
    const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    QByteArray renderer(name ? name : "");
    context->doneCurrent();
    return renderer;
}

bool choose()
{
    for (const char* variable : {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE"}) {
        if (qEnvironmentVariableIsSet(variable)) {
            const QByteArray asked = qgetenv(variable);
            qInfo().noquote() << "web pages: scene graph" << (asked.isEmpty() ? QByteArray("default") : asked) << "as"
                              << variable << "asks";
            return asked == "software" || asked == "softwarecontext";
        }
    }
    const QByteArray renderer = openGLRenderer();
    if (renderer.isEmpty() || isSoftwareRasteriser(renderer)) {
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
        qInfo().noquote() << "web pages: composed in software, OpenGL"
                          << (renderer.isEmpty() ? QByteArray("missing") : renderer);
        return true;
    }
    qInfo().noquote() << "web pages: composed through OpenGL," << renderer;
    return false;
}

} // namespace KLPageCompositing
