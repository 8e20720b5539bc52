#include "IHYLiveImEngine.h"
