// The result text: one per thread, so that hosts calling from several threads never see
// each other's text, while a single-threaded host sees one text replaced by every read.
#pragma once

#include "registry/text.h"

namespace quorvel::module {

// Called by the module entry at load and at unload.
void result_texts_open();
void result_texts_close();

// The calling thread's result text, made on its first read; null when no per-thread storage
// can be had.
registry::Text* thread_result_text();

}  // namespace quorvel::module
