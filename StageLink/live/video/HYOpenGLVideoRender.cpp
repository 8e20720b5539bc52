/*
 * Draws I420 frames in an OpenGL widget. onFrame, on a render thread, only swaps the held frame
 * under m_frameMutex; a 50 ms coarse timer schedules repaints, and paintGL copies the frame
 * pointer under the lock, clears to grey, scales a quad to fit or fill, uploads the Y, U and V
 * planes to three single-channel textures and draws. Until initializeGL has compiled, linked and
 * made its buffers and textures, resizeGL and paintGL do nothing; when it cannot, it emits
 * onGLInitFailed instead.
 */
#include "HYOpenGLVideoRender.h"

#include "HYLiveVideoFrame.h"

#include <QDebug>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QSurfaceFormat>
#include <QTimerEvent>

#include <algorithm>

namespace {

constexpr int kRepaintIntervalMs = 50;
constexpr int kFloatsPerVertex = 4; // x, y, s, t
// Drawn as one strip; each row of kQuad is position x, y then texture s, t, spanning all of clip
// space with the whole texture.
constexpr int kVertices = 6;
const GLfloat kQuad[kVertices * kFloatsPerVertex] = {
    -1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1,
};

const char* const kDefaultVertexShader = ":/shader/video_render.vsh";
const char* const kDefaultFragmentShader = ":/shader/video_render.frag";

// Function statics, so setShaderFiles changes the paths for views made later; a view reads them
// only in initializeGL.
QString& vertexShaderFile()
{
    static QString file = QString::fromLatin1(kDefaultVertexShader);
    return file;
}

QString& fragmentShaderFile()
{
    static QString file = QString::fromLatin1(kDefaultFragmentShader);
    return file;
}

// The shaders are GLSL 330, so the view asks for that context everywhere.
QSurfaceFormat viewFormat()
{
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

} // namespace

// Outside every namespace, as the resource initialiser is. Also when the library's objects are
// linked into a program directly, where nothing else would pull the resources in; registering
// twice is harmless.
static void registerShaderResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(stagelink_shaders);
        return true;
    }();
    Q_UNUSED(registered)
}

HYOpenGLVideoRender::HYOpenGLVideoRender(QWidget* parent)
    : QOpenGLWidget(parent), m_timerId(startTimer(kRepaintIntervalMs, Qt::CoarseTimer))
{
    registerShaderResources();
    // Set before the widget is first shown, when Qt makes its context from this format.
    setFormat(viewFormat());
    setAutoFillBackground(true);
}

HYOpenGLVideoRender::~HYOpenGLVideoRender()
{
    killTimer(m_timerId);
    // Nothing was made when initializeGL failed or never ran; the GL names belong to the widget's
    // context, which must be current to delete them.
    if (!m_glReady || context() == nullptr)
        return;
    makeCurrent();
    if (m_vertexArray != GLuint(-1))
        glDeleteVertexArrays(1, &m_vertexArray);
    if (m_vertexBuffer != GLuint(-1))
        glDeleteBuffers(1, &m_vertexBuffer);
    glDeleteTextures(3, m_textures);
    m_program->disableAttributeArray(0);
    m_program->disableAttributeArray(1);
    m_program->release();
    doneCurrent();
}

bool HYOpenGLVideoRender::isSupported()
{
    // A throwaway context with the view's format; the context made may be of a lower version than
    // asked, so the version it got is checked too.
    static const bool supported = [] {
        QOpenGLContext context;
        context.setFormat(viewFormat());
        if (!context.create())
            return false;
        const QSurfaceFormat made = context.format();
        return made.version() >= qMakePair(3, 3);
    }();
    return supported;
}

void HYOpenGLVideoRender::setShaderFiles(const QString& vertexFile, const QString& fragmentFile)
{
    vertexShaderFile() = vertexFile.isEmpty() ? QString::fromLatin1(kDefaultVertexShader) : vertexFile;
    fragmentShaderFile() = fragmentFile.isEmpty() ? QString::fromLatin1(kDefaultFragmentShader) : fragmentFile;
}

int HYOpenGLVideoRender::getRenderMode()
{
    return RenderModeOpenGL;
}

void HYOpenGLVideoRender::onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame)
{
    QMutexLocker lock(&m_frameMutex);
    // Only the pointer changes hands: the frame is read in paintGL, which takes its own reference.
    m_frame = frame;
}

void HYOpenGLVideoRender::clear()
{
    QMutexLocker lock(&m_frameMutex);
    m_frame.reset();
}

QSize HYOpenGLVideoRender::getSize()
{
    return size();
}

void HYOpenGLVideoRender::setSize(const QSize& size)
{
    resize(size);
}

void HYOpenGLVideoRender::muteVideo(bool mute)
{
    {
        QMutexLocker lock(&m_frameMutex);
        m_muted = mute;
    }
    update();
}

void HYOpenGLVideoRender::setScale(bool fill)
{
    m_fill = fill;
}

void HYOpenGLVideoRender::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timerId) {
        // Repaints on every tick whether or not a frame came, uploading the held frame again each
        // time.
        update();
        return;
    }
    QOpenGLWidget::timerEvent(event);
}

void HYOpenGLVideoRender::initializeGL()
{
    initializeOpenGLFunctions();
    m_program = new QOpenGLShaderProgram(this);
    if (!m_program->addShaderFromSourceFile(QOpenGLShader::Vertex, vertexShaderFile())) {
        qInfo("compile vertex point shader failed !");
        emit onGLInitFailed();
        return;
    }
    if (!m_program->addShaderFromSourceFile(QOpenGLShader::Fragment, fragmentShaderFile())) {
        qInfo("compile frag shader failed !");
        emit onGLInitFailed();
        return;
    }
    // Attribute locations take effect at link, so they are bound before it; 0 and 1 match the two
    // glVertexAttribPointer calls below.
    m_program->bindAttributeLocation("vertexIn", 0);
    m_program->bindAttributeLocation("textureIn", 1);
    // Shaders that compile alone can still fail to link (no main, outputs and inputs that do not
    // match); such a program draws nothing, so the view gives way as for a compile failure.
    if (!m_program->link()) {
        qInfo().noquote() << "link shader program failed !" << m_program->log();
        emit onGLInitFailed();
        return;
    }
    m_program->bind();

    // The vertex array records the buffer binding and both layouts: a stride of four floats,
    // positions at offset 0 and texture coordinates two floats in.
    glGenVertexArrays(1, &m_vertexArray);
    glBindVertexArray(m_vertexArray);
    glGenBuffers(1, &m_vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_DYNAMIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, kFloatsPerVertex * sizeof(GLfloat), nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, kFloatsPerVertex * sizeof(GLfloat),
                          reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);

    // Looked up after linking; a name the shader lacks gives -1, which OpenGL ignores when it is
    // set.
    m_uniforms[0] = m_program->uniformLocation("tex_y");
    m_uniforms[1] = m_program->uniformLocation("tex_u");
    m_uniforms[2] = m_program->uniformLocation("tex_v");

    glGenTextures(3, m_textures);
    for (GLuint texture : m_textures) {
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindVertexArray(0);
    glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
    m_glReady = true;
}

void HYOpenGLVideoRender::resizeGL(int w, int h)
{
    if (!m_glReady)
        return;
    glViewport(0, 0, w, h <= 0 ? 1 : h);
}

void HYOpenGLVideoRender::uploadPlane(GLuint texture, int unit, const unsigned char* data, int stride, int width,
                                      int height)
{
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture is as wide as the picture; the row length skips the padding at each row's end,
    // so none of it shows at the right edge.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // For single-byte GL_RED pixels the row length in pixels equals the stride in bytes; it is
    // reset afterwards so no other upload reads with it.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Each sampler is pointed at the unit its plane was bound to: Y 0, U 1, V 2.
    m_program->setUniformValue(m_uniforms[unit], unit);
}

void HYOpenGLVideoRender::paintGL()
{
    if (!m_glReady)
        return;
    std::shared_ptr<HYLiveVideoFrame> frame;
    bool muted;
    {
        QMutexLocker lock(&m_frameMutex);
        // The copied pointer keeps the frame alive through the upload even if onFrame replaces it
        // meanwhile, and the lock is not held while drawing.
        frame = m_frame;
        muted = m_muted;
    }
    glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Anything but a complete I420 frame, or a muted view, leaves only the grey clear.
    const bool drawable = frame && frame->pixelType == HYLiveVideoFrame::I420 && frame->planes.size() == 3 &&
                          frame->strides.size() == 3 && frame->width > 0 && frame->height > 0;
    if (!drawable || muted)
        return;

    const float w = float(std::max(1, width()));
    const float h = float(std::max(1, height()));
    const float sx = w / float(frame->width);
    const float sy = h / float(frame->height);
    // Example: an 800x600 widget and a 640x360 frame give sx 1.25 and sy about 1.667; fitting
    // takes 1.25, so x spans 1.25*640/800 = 1.0 and y 360*1.25/600 = 0.75, bands above and below;
    // filling takes 1.667, so x reaches about 1.33 and is cut at the sides.
    const float scale = m_fill ? std::max(sx, sy) : std::min(sx, sy);
    GLfloat quad[kVertices * kFloatsPerVertex];
    std::copy(std::begin(kQuad), std::end(kQuad), quad);
    for (int i = 0; i < kVertices; ++i) {
        quad[i * kFloatsPerVertex] *= scale * float(frame->width) / w;
        quad[i * kFloatsPerVertex + 1] *= float(frame->height) * scale / h;
    }

    m_program->bind();
    glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_DYNAMIC_DRAW);

    const int chromaWidth = HYLiveVideoFrame::chromaWidth(frame->width);
    const int chromaHeight = HYLiveVideoFrame::chromaHeight(frame->height);
    uploadPlane(m_textures[0], 0, frame->planes[0], frame->strides[0], frame->width, frame->height);
    uploadPlane(m_textures[1], 1, frame->planes[1], frame->strides[1], chromaWidth, chromaHeight);
    uploadPlane(m_textures[2], 2, frame->planes[2], frame->strides[2], chromaWidth, chromaHeight);

    glBindVertexArray(m_vertexArray);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, kVertices);
    glBindVertexArray(0);
    glFlush();
}
