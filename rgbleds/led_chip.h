// Direct register access to the three IS31FL3743A LED driver chips over the i2c-dev buses, and the
// chip watch thread that re-initialises a chip that comes back after dropping off its bus.
// Only the watch thread uses this at run time; the kernel driver behind the sysfs attributes drives
// the same chips without any coordination with it.
#pragma once

#include <stdint.h>

// Number of chips in kLedChips, led_dev and dev_online, and of LEDs in reg_map.
constexpr int kLedChipCount = 3;
constexpr int kLedCount = 81;

// Marks a register that a chip variant does not have; the steps that use it are skipped.
constexpr uint8_t IS31FL37XX_NO_REGISTER = 0xFF;

// One chip on its bus.
struct led_state {
    int32_t fd;      // the opened bus device; shared by the chips of one bus
    int32_t online;  // 1 after a successful probe pair, 0 after a failed first probe
    int32_t bus;     // descriptive only
    int32_t addr;    // 7-bit slave address; its low 16 bits address every message
};

// The attributes of each chip's driver. The binder side writes an LED's colour and brightness to
// the attributes of the chip that carries its id.
inline constexpr const char* i2c1_0020_led_brightness_path = "/sys/bus/i2c/devices/i2c-1/1-0020/led_brightness";
inline constexpr const char* i2c1_0020_led_color_path = "/sys/bus/i2c/devices/i2c-1/1-0020/led_color";
inline constexpr const char* i2c3_0023_led_brightness_path = "/sys/bus/i2c/devices/i2c-3/3-0023/led_brightness";
inline constexpr const char* i2c3_0023_led_color_path = "/sys/bus/i2c/devices/i2c-3/3-0023/led_color";
inline constexpr const char* i2c1_002f_led_brightness_path = "/sys/bus/i2c/devices/i2c-1/1-002f/led_brightness";
inline constexpr const char* i2c1_002f_led_color_path = "/sys/bus/i2c/devices/i2c-1/1-002f/led_color";

// The LED ids a chip carries: first..last, and `extra` unless it is 0.
struct led_range {
    uint8_t first;
    uint8_t last;
    uint8_t extra;
};

// One chip of the board: where it hangs, where its driver's attributes are, which LEDs it carries.
struct led_chip {
    int32_t bus;
    int32_t addr;            // 7-bit slave address
    const char* bus_device;  // the i2c-dev node of its bus; chips on one bus share it
    const char* bus_name;    // as the start-up message names the bus
    const char* color_path;
    const char* brightness_path;
    led_range leds;
};

// The board's chips, in led_dev order. Both the binder side (which attribute an id goes to) and
// the chip watch (which bus to open, what to light after an initialisation) read this table.
// Id 81 sits on the bus 3 chip, apart from the 34..80 of the chip at 0x2f.
inline constexpr led_chip kLedChips[kLedChipCount] = {
    {.bus = 1, .addr = 0x20, .bus_device = "/dev/i2c-1", .bus_name = "I2C1",
     .color_path = i2c1_0020_led_color_path, .brightness_path = i2c1_0020_led_brightness_path,
     .leds = {.first = 1, .last = 23, .extra = 0}},
    {.bus = 1, .addr = 0x2F, .bus_device = "/dev/i2c-1", .bus_name = "I2C1",
     .color_path = i2c1_002f_led_color_path, .brightness_path = i2c1_002f_led_brightness_path,
     .leds = {.first = 34, .last = 80, .extra = 0}},
    {.bus = 3, .addr = 0x23, .bus_device = "/dev/i2c-3", .bus_name = "I2C3",
     .color_path = i2c3_0023_led_color_path, .brightness_path = i2c3_0023_led_brightness_path,
     .leds = {.first = 24, .last = 33, .extra = 81}},
};

// The chip that carries LED `id`, or nullptr for an id no chip carries.
constexpr const led_chip* find_led_chip(int32_t id) {
    for (const led_chip& chip : kLedChips) {
        if ((id >= chip.leds.first && id <= chip.leds.last) || (chip.leds.extra != 0 && id == chip.leds.extra)) {
            return &chip;
        }
    }
    return nullptr;
}

// A chip variant as the initialisation sequence sees it.
struct is31fl37xx_chipdef {
    uint8_t scale_total;  // dividend of the number of scaling registers preset
    uint8_t cfg_reg;      // configuration register (function page)
    uint8_t spare1;
    uint8_t gcc_reg;      // global current control register (function page)
    uint8_t reset_reg;    // reset register (function page)
    uint8_t spare2;
    uint8_t scale_start;  // first scaling register preset
    uint8_t scale_div;    // divisor of the number of scaling registers preset
    int (*reset)(led_state* state);
};

// The three channel registers of one LED: its PWM registers in page 0 and its scaling registers
// in page 1.
struct led_reg {
    uint8_t led_id;
    uint8_t chan_reg[3];
};

// The chip state, indexed like kLedChips; bus and addr are copied from it.
extern led_state led_dev[kLedChipCount];
// 1 when the chip has been initialised since it was last found absent; 0 when it must be
// initialised once it answers again.
extern int32_t dev_online[kLedChipCount];
extern const is31fl37xx_chipdef is31fl3743a_cdef;
// Indexed by LED id minus 1.
extern const led_reg reg_map[kLedCount];

// Writes one register of the chip in one I2C_RDWR transfer; 1 when it was sent, 0 (after printing
// "Unable to send data" with perror) when the transfer failed.
int write_reg(led_state* state, uint8_t reg, uint8_t value);

// Unlocks the command register and selects the register page (0 PWM, 1 scaling, 2 function).
void select_page(led_state* state, uint8_t page);

// Probes the chip at led_dev[index] with two unlock writes; the outcome is in state->online and
// dev_online[index]. Returns 0.
int check_dev(led_state* state, int index);

// Initialises the chip's registers from is31fl3743a_cdef, whatever the single transfers give.
void is31fl37xx_init_regs(led_state* state);

// Sets the three PWM registers of LED `led` (1 to 81) to full duty.
void switch_set_led_color(led_state* state, uint8_t led);

// Sets the three scaling registers of LED `led` (1 to 81) to full scale.
void switch_set_led_brightness(led_state* state, uint8_t led);

// Resets the chip through its reset register. Returns 0.
int is31fl3743a_reset(led_state* state);

// The chip watch thread: opens the buses, then probes the chips forever and initialises and
// lights a chip that answers again after a missed probe. The argument is unused; never returns.
void* ledTest(void* arg);
