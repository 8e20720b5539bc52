#pragma once

#include "IHYLiveVideoView.h"
#include "StageLinkExport.h"

#include <QMutex>
#include <QOpenGLExtraFunctions>
#include <QOpenGLWidget>

#include <memory>

class QOpenGLShaderProgram;

// A video view that draws I420 frames with OpenGL (a 3.3 core context): the three planes go up as
// single-channel textures and the shader converts them to colour. Repaints every 50 ms.
//
// Threads: onFrame comes on a render thread; everything else on the main thread.
class STAGELINK_EXPORT HYOpenGLVideoRender : public QOpenGLWidget,
                                             public IHYLiveVideoView,
                                             protected QOpenGLExtraFunctions
{
    Q_OBJECT

public:
    explicit HYOpenGLVideoRender(QWidget* parent);
    ~HYOpenGLVideoRender() override;

    int getRenderMode() override;
    void onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame) override;
    void clear() override;
    QSize getSize() override;
    void setSize(const QSize& size) override;
    void muteVideo(bool mute) override;

    // true fills the widget (the overflow cut), false fits the frame inside it.
    void setScale(bool fill);

    // Whether this machine can give the view its context; asked once, on the main thread.
    static bool isSupported();
    // The shader files the next views load; empty texts restore the built-in ones. For tests.
    static void setShaderFiles(const QString& vertexFile, const QString& fragmentFile);

Q_SIGNALS:
    // A shader did not compile or the program did not link; the view cannot draw.
    void onGLInitFailed();

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void timerEvent(QTimerEvent* event) override;

private:
    void uploadPlane(GLuint texture, int unit, const unsigned char* data, int stride, int width, int height);

    int m_timerId;
    QOpenGLShaderProgram* m_program = nullptr;
    GLuint m_vertexBuffer = GLuint(-1);
    GLuint m_vertexArray = GLuint(-1);
    GLuint m_textures[3] = {0, 0, 0}; // Y, U, V
    GLint m_uniforms[3] = {-1, -1, -1};
    std::shared_ptr<HYLiveVideoFrame> m_frame;
    // Fits by default: nothing sets it, and a fitted picture loses nothing.
    bool m_fill = false;
    QMutex m_frameMutex; // guards m_frame and m_muted
    bool m_muted = false;
    bool m_glReady = false; // initializeGL got as far as the textures
};
