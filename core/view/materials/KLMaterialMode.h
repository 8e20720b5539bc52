#pragma once

// The two pages of the materials and recordings window; the window and its list rows share it.
enum class KLMaterialMode : int
{
    Material = 0, // the courseware packages of the listed lessons
    Video = 1     // the lesson recordings kept on this machine
};
