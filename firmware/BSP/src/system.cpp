#include "system.h"

#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

uint32 mclk = CLKIN;
static uint32 clk_normal = CLKIN;
// What slow mode would give; nothing switches to it, a debugger can read it.
static volatile uint32 clk_slow = CLKIN;

// Link-time symbols: their addresses are the values.
extern const uint8 _code_start[], _code_end[], _code_size[];
extern const uint8 _data_start[], _data_end[], _data_size[];
extern const uint8 _total_size[], _image_end[];

static void install_dummy_isr(void);
static void port_init(void);
static void show_sys_info(void);
// Never returns, yet neither declared nor inferred so: a function known not
// to return saves none of the registers it changes, and the dummies (whose
// own push covers only the caller-saved ones) must leave every register of
// the interrupted code on their mode's stack.
static void fatalerror(const char *msg) __attribute__((noipa));

void sys_init(void) {
  WTCON = 0;
  INTMSK = 0xffffffff;
  LOCKTIME = 0xfff;
  PLLCON = 0x38021;  // (56 + 8) * 8 MHz / ((2 + 2) * 2^1) = 64 MHz
  clk_normal = 64000000;
  CLKSLOW = 8;
  clk_slow = 500000;
  CLKCON = 0x7ff8;
  mclk = clk_normal;
  SBUSCON = 0x8000001b;
  SYSCFG = 0;
  I_PMST = 0x1f1b;
  I_PSLV = 0x1b1b1b1b;
  INTMOD = 0;
  install_dummy_isr();
  EXTINTPND = 0xffffffff;
  I_ISPC = 0xffffffff;
  INTCON = 1;
  SET_OPMODE(SVCMODE);
  SET_IRQFLAG(0);
  SET_FIQFLAG(1);
  port_init();
  uart0_init();
  show_sys_info();
}

// Two passes: every pin first a neutral output driven high, then the
// board's configuration.
static void port_init(void) {
  static const struct {
    uint32 pdata, pcona, pdatb, pconb;
    uint32 pdatc, pconc, pupc, pdatd, pcond, pupd, pdate, pcone, pupe;
    uint32 pdatf, pconf, pupf, pdatg, pcong, pupg, spucr, extint;
  } pass[2] = {
      {0xffffffff, 0xfe, 0xffffffff, 0x14f,
       0xffffffff, 0x55555555, 0xffffffff, 0xffffffff, 0x5555, 0xffffffff,
       0xffffffff, 0x15555, 0xffffffff, 0xffffffff, 0x2555, 0xffffffff,
       0xffffffff, 0x5555, 0xffffffff, 7, 0x22222222},
      {0xffffffff, 0xfe, 0xffffffff, 0x14f,
       0xffffffff, 0x5ff555ff, 0x94fb, 0xffffffff, 0xaaaa, 0xff,
       0xffffffff, 0x255a9, 0x1fb, 0xffffffff, 0x251a, 0x74,
       0xffffffff, 0xf5ff, 0x30, 7, 0x22000220},
  };
  for (const auto &p : pass) {
    PDATA = p.pdata;
    PCONA = p.pcona;
    PDATB = p.pdatb;
    PCONB = p.pconb;
    PDATC = p.pdatc;
    PCONC = p.pconc;
    PUPC = p.pupc;
    PDATD = p.pdatd;
    PCOND = p.pcond;
    PUPD = p.pupd;
    PDATE = p.pdate;
    PCONE = p.pcone;
    PUPE = p.pupe;
    PDATF = p.pdatf;
    PCONF = p.pconf;
    PUPF = p.pupf;
    PDATG = p.pdatg;
    PCONG = p.pcong;
    PUPG = p.pupg;
    SPUCR = p.spucr;
    EXTINT = p.extint;
  }
}

#define STR2(x) #x
#define STR(x) STR2(x)

static void show_sys_info(void) {
  const uint32 total = (uint32)_total_size;
  const uint32 code = (uint32)_code_size;
  const uint32 data = (uint32)_data_size;

  uart0_puts("*******************************************\n");
  uart0_puts("\nQulm Firmware 0.01");
  uart0_puts("\nCopyright (c) 2026 the Qulm ride computer project\n");
  uart0_puts("\nCompilado: ");
  uart0_puts(__DATE__);
  uart0_puts(" (");
  uart0_puts(__TIME__);
  uart0_puts(")");
  uart0_puts("\n- Compilador ......... GCC ");
  uart0_puts(STR(__GNUC__) "." STR(__GNUC_MINOR__) "." STR(__GNUC_PATCHLEVEL__));
  uart0_puts("\n- Plataforma ......... Embest S3CEV40");
  uart0_puts("\n- CPU ................ ");
  uart0_puts(CPU);
  uart0_puts(" (ARM7TDMI)");
  uart0_puts("\n- Memoria ROM ........ ");
  uart0_putint(ROM_SIZE / (1024 * 1024));
  uart0_puts(" MB");
  uart0_puts("\n- Memoria RAM ........ ");
  uart0_putint(RAM_SIZE / (1024 * 1024));
  uart0_puts(" MB");
  uart0_puts("\n- Memoria Cache ...... desactivada");
  uart0_puts("\n- Reloj .............. ");
  uart0_putint(mclk / 1000000);
  uart0_puts(" MHz\n");
  uart0_puts("\nMemoria total usada: ");
  uart0_putint(total / 1024);
  uart0_puts("KB (");
  uart0_putint(total);
  uart0_puts(" B, ");
  uart0_putint((total * 100) / RAM_SIZE);
  uart0_puts("%)");
  uart0_puts("\n- Programa ........... ");
  uart0_putint(code / 1024);
  uart0_puts("KB (");
  uart0_putint(code);
  uart0_puts(" B)");
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex((uint32)_code_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex((uint32)_code_end - 1);
  uart0_puts("\n- Datos globales ..... ");
  uart0_putint(data / 1024);
  uart0_puts("KB (");
  uart0_putint(data);
  uart0_puts(" B)");
  uart0_puts("\n    Dir. de inicio ... 0x");
  uart0_puthex((uint32)_data_start);
  uart0_puts("\n    Dir. de fin ...... 0x");
  uart0_puthex((uint32)_data_end - 1);
  uart0_puts("\n*******************************************\n");
}

static void *heap_base = (void *)_image_end;

// Bump allocator; refuses what would run into the stacks below the
// vector table.
void *getmem(uint32 nbytes) {
  const uint32 p = ((uint32)heap_base + 3) & ~3U;
  if (p < (uint32)heap_base || p > HEAP_END_ADDRESS || nbytes > HEAP_END_ADDRESS - p)
    return NULL;
  heap_base = (void *)(p + nbytes);
  return (void *)p;
}

void sleep(void) { CLKCON |= 1U << 2; }

static void install_dummy_isr(void) {
  pISR_SWI = ISR_ADDR(isr_SWI_dummy);
  pISR_UNDEF = ISR_ADDR(isr_UNDEF_dummy);
  pISR_IRQ = ISR_ADDR(isr_IRQ_dummy);
  pISR_FIQ = ISR_ADDR(isr_FIQ_dummy);
  pISR_PABORT = ISR_ADDR(isr_PABORT_dummy);
  pISR_DABORT = ISR_ADDR(isr_DABORT_dummy);
  pISR_ADC = ISR_ADDR(isr_ADC_dummy);
  pISR_RTC = ISR_ADDR(isr_RTC_dummy);
  pISR_UTXD1 = ISR_ADDR(isr_UTXD1_dummy);
  pISR_UTXD0 = ISR_ADDR(isr_UTXD0_dummy);
  pISR_SIO = ISR_ADDR(isr_SIO_dummy);
  pISR_IIC = ISR_ADDR(isr_IIC_dummy);
  pISR_URXD1 = ISR_ADDR(isr_URXD1_dummy);
  pISR_URXD0 = ISR_ADDR(isr_URXD0_dummy);
  pISR_TIMER5 = ISR_ADDR(isr_TIMER5_dummy);
  pISR_TIMER4 = ISR_ADDR(isr_TIMER4_dummy);
  pISR_TIMER3 = ISR_ADDR(isr_TIMER3_dummy);
  pISR_TIMER2 = ISR_ADDR(isr_TIMER2_dummy);
  pISR_TIMER1 = ISR_ADDR(isr_TIMER1_dummy);
  pISR_TIMER0 = ISR_ADDR(isr_TIMER0_dummy);
  pISR_UERR01 = ISR_ADDR(isr_UERR01_dummy);
  pISR_WDT = ISR_ADDR(isr_WDT_dummy);
  pISR_BDMA1 = ISR_ADDR(isr_BDMA1_dummy);
  pISR_BDMA0 = ISR_ADDR(isr_BDMA0_dummy);
  pISR_ZDMA1 = ISR_ADDR(isr_ZDMA1_dummy);
  pISR_ZDMA0 = ISR_ADDR(isr_ZDMA0_dummy);
  pISR_TICK = ISR_ADDR(isr_TICK_dummy);
  pISR_PB = ISR_ADDR(isr_PB_dummy);
  pISR_ETHERNET = ISR_ADDR(isr_ETHERNET_dummy);
  pISR_TS = ISR_ADDR(isr_TS_dummy);
  pISR_KEYPAD = ISR_ADDR(isr_KEYPAD_dummy);
  pISR_USB = ISR_ADDR(isr_USB_dummy);
}

// Entered from a dummy, so IRQ is already off in the core: the blink loop
// is all that runs from here on.
static void fatalerror(const char *msg) {
  uart0_puts("\n\n*** ERROR FATAL: ");
  uart0_puts(msg);
  PCONB = 0x14f;
  for (;;) {
    volatile uint32 i;
    SEGS = 0x70;
    PDATB = 0;
    for (i = 0; i <= 99999; i++)
      ;
    SEGS = 0xff;
    PDATB = 0x600;
    for (i = 0; i <= 99999; i++)
      ;
  }
}

#define DUMMY(name) \
  void isr_##name##_dummy(void) { fatalerror("ejecutando isr_" #name "_dummy"); }

DUMMY(UNDEF)
DUMMY(SWI)
DUMMY(PABORT)
DUMMY(DABORT)
DUMMY(IRQ)
DUMMY(FIQ)
DUMMY(ADC)
DUMMY(RTC)
DUMMY(UTXD1)
DUMMY(UTXD0)
DUMMY(SIO)
DUMMY(IIC)
DUMMY(URXD1)
DUMMY(URXD0)
DUMMY(TIMER5)
DUMMY(TIMER4)
DUMMY(TIMER3)
DUMMY(TIMER2)
DUMMY(TIMER1)
DUMMY(TIMER0)
DUMMY(UERR01)
DUMMY(WDT)
DUMMY(BDMA1)
DUMMY(BDMA0)
DUMMY(ZDMA1)
DUMMY(ZDMA0)
DUMMY(TICK)
DUMMY(PB)
DUMMY(ETHERNET)
DUMMY(TS)
DUMMY(KEYPAD)
DUMMY(USB)
