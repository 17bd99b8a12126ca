#ifndef SYSTEM_H
#define SYSTEM_H

#include "common_types.h"

// Mode field (bits 4..0) of the status register.
#define USRMODE 0x10
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1b
#define SYSMODE 0x1f

// Replaces the mode field of CPSR. The stack pointer is carried across so
// the caller keeps its stack whatever privileged mode it came from.
#define SET_OPMODE(mode)                                                 \
  do {                                                                   \
    uint32 _psr, _sp;                                                    \
    __asm__ volatile("mrs %0, cpsr\n\t"                                  \
                     "bic %0, %0, #0x1f\n\t"                             \
                     "orr %0, %0, %2\n\t"                                \
                     "mov %1, sp\n\t"                                    \
                     "msr cpsr_c, %0\n\t"                                \
                     "mov sp, %1"                                        \
                     : "=&r"(_psr), "=&r"(_sp)                           \
                     : "r"((uint32)(mode) & 0x1f)                        \
                     : "memory");                                        \
  } while (0)

#define SET_PSR_FLAG(bit, value)                                         \
  do {                                                                   \
    uint32 _psr;                                                         \
    __asm__ volatile("mrs %0, cpsr\n\t"                                  \
                     "bic %0, %0, %1\n\t"                                \
                     "orr %0, %0, %2\n\t"                                \
                     "msr cpsr_c, %0"                                    \
                     : "=&r"(_psr)                                       \
                     : "r"(1U << (bit)), "r"(((value) ? 1U : 0U) << (bit)) \
                     : "memory");                                        \
  } while (0)

#define SET_IRQFLAG(value) SET_PSR_FLAG(7, value)
#define SET_FIQFLAG(value) SET_PSR_FLAG(6, value)

// Push CPSR, then disable IRQ and FIQ; INT_ENABLE pops it back. A pair
// must nest within one procedure (the stack holds the saved word between).
#define INT_DISABLE                                                      \
  __asm__ volatile("mrs r12, cpsr\n\t"                                   \
                   "stmfd sp!, {r12}\n\t"                                \
                   "orr r12, r12, #0xc0\n\t"                             \
                   "msr cpsr_c, r12"                                     \
                   ::: "r12", "memory")

#define INT_ENABLE                                                       \
  __asm__ volatile("ldmfd sp!, {r12}\n\t"                                \
                   "msr cpsr_c, r12"                                     \
                   ::: "r12", "memory")

// Inside an IRQ handler: save SPSR on the IRQ stack, run on in system mode
// with interrupts enabled, save the system-mode link register there.
#define IRQ_NESTING_ENABLE                                               \
  __asm__ volatile("mrs r12, spsr\n\t"                                   \
                   "stmfd sp!, {r12}\n\t"                                \
                   "msr cpsr_c, #0x1f\n\t"                               \
                   "stmfd sp!, {lr}"                                     \
                   ::: "r12", "memory")

#define IRQ_NESTING_DISABLE                                              \
  __asm__ volatile("ldmfd sp!, {lr}\n\t"                                 \
                   "msr cpsr_c, #0x92\n\t"                               \
                   "ldmfd sp!, {r12}\n\t"                                \
                   "msr spsr_cxsf, r12"                                  \
                   ::: "r12", "memory")

// Byte mutex on the core's atomic byte swap.
#define LOCK_MUTEX(mutex)                                                \
  do {                                                                   \
    uint32 _old;                                                         \
    do {                                                                 \
      __asm__ volatile("swpb %0, %1, [%2]"                               \
                       : "=&r"(_old)                                     \
                       : "r"(1U), "r"((volatile uint8 *)(mutex))         \
                       : "memory");                                      \
    } while (_old == 1);                                                 \
  } while (0)

#define UNLOCK_MUTEX(mutex) (*(volatile uint8 *)(mutex) = 0)

#define NOP __asm__ volatile("nop")

extern uint32 mclk;

void sys_init(void);
void *getmem(uint32 nbytes);
void sleep(void);

// The unexpected-exception and unexpected-interrupt handlers, one per slot
// of the RAM vector table. A close operation puts its source's one back.
void isr_UNDEF_dummy(void) __attribute__((interrupt("UNDEF")));
void isr_SWI_dummy(void) __attribute__((interrupt("SWI")));
void isr_PABORT_dummy(void) __attribute__((interrupt("ABORT")));
void isr_DABORT_dummy(void) __attribute__((interrupt("ABORT")));
void isr_IRQ_dummy(void) __attribute__((interrupt("IRQ")));
void isr_FIQ_dummy(void) __attribute__((interrupt("FIQ")));
void isr_ADC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_RTC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UTXD1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UTXD0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_SIO_dummy(void) __attribute__((interrupt("IRQ")));
void isr_IIC_dummy(void) __attribute__((interrupt("IRQ")));
void isr_URXD1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_URXD0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER5_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER4_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER3_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER2_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TIMER0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_UERR01_dummy(void) __attribute__((interrupt("IRQ")));
void isr_WDT_dummy(void) __attribute__((interrupt("IRQ")));
void isr_BDMA1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_BDMA0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ZDMA1_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ZDMA0_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TICK_dummy(void) __attribute__((interrupt("IRQ")));
void isr_PB_dummy(void) __attribute__((interrupt("IRQ")));
void isr_ETHERNET_dummy(void) __attribute__((interrupt("IRQ")));
void isr_TS_dummy(void) __attribute__((interrupt("IRQ")));
void isr_KEYPAD_dummy(void) __attribute__((interrupt("IRQ")));
void isr_USB_dummy(void) __attribute__((interrupt("IRQ")));

#endif
