#pragma once

// What the storage client library exports; everything else stays inside it.
#define OSS_API __attribute__((visibility("default")))
