// The plug-in keys under which the platform offers the two sources the add-on reads.
#pragma once

#include "framework/kostringholder.h"

namespace PI {

// Made from UTF-8 at load time; null when the core library rejected the text. A method that
// finds its key null makes an empty holder in its place, under its own lock.
extern CKoStringHandle CN_CpmSource;  // "PICpmSource": the hierarchy source
extern CKoStringHandle CN_ViewSource;  // "PIViewSource": the view source

}  // namespace PI
