#ifndef COMMON_CONF_H
#define COMMON_CONF_H

// Console and keypad I/O methods. Only polled I/O is implemented.
#define POOLING 1
#define INTERRUPT 2
#define DMA 3

#define UART0_BAUD_RATE 115200U
#define UART0_IO_METHOD POOLING
#define UART0_FIFO_SIZE 256U

#define KEYPAD_IO_METHOD POOLING
#define KEYPAD_FIFO_SIZE 256U

#endif
