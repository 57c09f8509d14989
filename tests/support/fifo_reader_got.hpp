#pragma once

#include <string>

// What the reader of a FIFO, open non-blocking, got from writers: the bytes waiting for it, or
// "a writer came and went" when a writer opened the FIFO and closed it again (the reader is then
// left a hang-up: its input has ended). Empty when no writer came.
std::string fifo_reader_got(int reader);
