#version 330 core
// I420 planes to colour: BT.601, limited range.
in vec2 textureOut;
out vec4 fragColor;
uniform sampler2D tex_y;
uniform sampler2D tex_u;
uniform sampler2D tex_v;

void main(void)
{
    float y = 1.164 * (texture(tex_y, textureOut).r - 0.0625);
    float u = texture(tex_u, textureOut).r - 0.5;
    float v = texture(tex_v, textureOut).r - 0.5;
    fragColor = vec4(y + 1.596023559570 * v,
                     y - 0.3917694091796875 * u - 0.8129730224609375 * v,
                     y + 2.017227172851563 * u,
                     1.0);
}
