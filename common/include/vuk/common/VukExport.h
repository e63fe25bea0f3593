#pragma once

// Marks a symbol that a shared library exports; everything else stays hidden.
#define VUK_EXPORT __attribute__((visibility("default")))
