#pragma once

#include <QByteArray>

// How web pages reach the screen. The engine's pages are drawn through Qt Quick; with a graphics
// card both the engine and Qt Quick compose through OpenGL. When the only OpenGL is a rasteriser
// running on the processor (Mesa's llvmpipe on a machine or virtual machine without a graphics card),
// composing through it costs several times what the engine's own software compositor and Qt Quick's
// software scene graph cost for the same pages, so those are chosen there instead.
namespace KLPageCompositing {

// True when an OpenGL renderer's name (GL_RENDERER) is one of a rasteriser running on the processor.
// Hardware drivers built with LLVM name it too ("AMD Radeon ... LLVM 15.0.7"), and stay hardware.
bool isSoftwareRasteriser(const QByteArray& renderer);

// The display's OpenGL renderer as GL_RENDERER names it, asked of the context Qt shares between all
// (Qt::AA_ShareOpenGLContexts, set before the application object, as the engine needs it anyway); empty
// when there is none, as without OpenGL. Main thread, once the application object exists.
QByteArray openGLRenderer();

// Chooses how pages are composed, and says so in the log. Main thread, after the application object
// exists and before the web engine starts or any window is made. A scene graph already asked for
// through the environment ("QT_QUICK_BACKEND", "QMLSCENE_DEVICE") is kept. Returns true when pages
// are composed in software.
bool choose();

} // namespace KLPageCompositing
