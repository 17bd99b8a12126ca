// Bring-up of the board drivers: start-up report on the console, a screen
// of text, and the left LED blinking at a steady pace.
#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "system.h"
#include "timers.h"
#include "uart.h"

int main(void) {
  sys_init();
  uart0_init();
  lcd_init();
  timers_init();
  leds_init();
  keypad_init();
  lcd_clear();
  lcd_on();
  lcd_draw_box(0, 0, LCD_WIDTH - 1, LCD_HEIGHT - 1, BLACK, 2);
  lcd_puts_x2(40, 40, BLACK, "Qulm 0.01");
  lcd_puts(40, 100, DARKGRAY, "Embest S3CEV40");
  lcd_putint(40, 120, BLACK, -2147483647 - 1);
  lcd_puthex(40, 140, BLACK, 0xffffffffU);
  for (;;) {
    led_toggle(LEFT_LED);
    sw_delay_ms(500);
  }
}
