#version 330 core
// Draws the picture quad; t runs upwards, so the planes' first row lands at the top.
in vec2 vertexIn;
in vec2 textureIn;
out vec2 textureOut;

void main(void)
{
    gl_Position = vec4(vertexIn, 0.0, 1.0);
    textureOut = vec2(textureIn.x, 1.0 - textureIn.y);
}
