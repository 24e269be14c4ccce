#pragma once
// Process-wide registry through which asynchronous replies (sign-in, server
// list) find the transmitter session core that asked, or learn that it is gone.
//
// A request registers its processor under a new key and keeps only the key.
// Keys come from a process-wide counter and are never handed out twice, so a
// late reply for a destroyed instance can never reach a newer instance that
// happens to live at a recycled key. Keys are never 0. The processor's
// destructor erases all its keys; a reply whose key is missing is dropped.
//
// The map is only touched under its mutex; the pointer a look-up returns may
// be used on the message thread, where processors are also destroyed.

#include <cstddef>
#include <cstdint>

class base_tr_processor_t;

namespace tr_key_registry
{
/// Registers p under a fresh key and returns it.
uint64_t add(base_tr_processor_t* p);
/// The processor of key, erasing the key; null when the key is unknown.
base_tr_processor_t* take(uint64_t key);
/// The processor of key, leaving the key in place; null when unknown.
base_tr_processor_t* find(uint64_t key);
/// Erases every key of p; returns how many there were.
size_t erase_all(const base_tr_processor_t* p);
} // namespace tr_key_registry
