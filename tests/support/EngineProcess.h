#pragma once

#include <QByteArray>
#include <QCoreApplication>

namespace EngineProcess {

// What a process that shows the web engine sets before its application object exists: under the
// sanitizer the views compose in software (Mesa's GLX driver is loaded and unloaded again while a view
// starts, and what it keeps then has no module left to name in a leak suppression), and the engine
// shares its OpenGL contexts as it requires.
inline void prepare()
{
#if defined(__SANITIZE_ADDRESS__)
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QT_QUICK_BACKEND", "software");
#endif
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace EngineProcess
