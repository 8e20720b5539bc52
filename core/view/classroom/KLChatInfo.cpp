/*
 * Makes KLChatInfo usable in QVariant and queued signals under its name.
 */
#include "KLChatInfo.h"

void KLChatInfo::registerMetaType()
{
    qRegisterMetaType<KLChatInfo>("KLChatInfo");
}
