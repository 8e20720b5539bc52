#pragma once

// Declared only: the framework passes pointers to it around and never dereferences them.
class IViewCompoent;
