// Byte ring buffer for device receive and transmit FIFOs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Fifo8 {
    uint8_t *data;
    uint32_t capacity;
    uint32_t head;  // index of the oldest byte
    uint32_t num;   // bytes held
} Fifo8;

void fifo8_create(Fifo8 *fifo, uint32_t capacity);
void fifo8_destroy(Fifo8 *fifo);
void fifo8_push(Fifo8 *fifo, uint8_t data);
void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t num);
uint8_t fifo8_pop(Fifo8 *fifo);
uint8_t fifo8_peek(Fifo8 *fifo);
// Returns a pointer to the oldest byte; *numptr receives how many bytes
// follow it contiguously (at most max).
const uint8_t *fifo8_pop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr);
const uint8_t *fifo8_peek_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr);
// Copies destlen of the oldest bytes to dest (or only counts them when
// dest is null); the FIFO must hold at least destlen bytes (callers clamp
// to fifo8_num_used).
uint32_t fifo8_pop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen);
uint32_t fifo8_peek_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen);
void fifo8_drop(Fifo8 *fifo, uint32_t len);
void fifo8_reset(Fifo8 *fifo);
bool fifo8_is_empty(Fifo8 *fifo);
bool fifo8_is_full(Fifo8 *fifo);
uint32_t fifo8_num_free(Fifo8 *fifo);
uint32_t fifo8_num_used(Fifo8 *fifo);
