#include "led_chip.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <device_root.h>

// ---- Registers -------------------------------------------------------------------------------

// The command register (page select) is write-protected: each selection needs the unlock first.
constexpr uint8_t IS31FL37XX_REG_UNLOCK = 0xFE;
constexpr uint8_t IS31FL37XX_UNLOCK_VALUE = 0xC5;
constexpr uint8_t IS31FL37XX_REG_COMMAND = 0xFD;

constexpr uint8_t IS31FL37XX_PAGE_PWM = 0;
constexpr uint8_t IS31FL37XX_PAGE_SCALING = 1;
constexpr uint8_t IS31FL37XX_PAGE_FUNCTION = 2;

// Function page registers written with fixed numbers by the last step of the initialisation.
constexpr uint8_t IS31FL37XX_REG_CONFIG = 0x00;
constexpr uint8_t IS31FL37XX_REG_GLOBAL_CURRENT = 0x01;

constexpr uint8_t IS31FL37XX_CONFIG_SHUTDOWN = 0x00;
constexpr uint8_t IS31FL37XX_CONFIG_NORMAL = 0x01;
// Normal operation; the chip at 0x20 runs with its own switch (scan) setting.
constexpr uint8_t IS31FL37XX_CONFIG_RUN_0X20 = 0x59;
constexpr uint8_t IS31FL37XX_CONFIG_RUN = 0x09;
constexpr int32_t IS31FL37XX_ADDR_OWN_SCAN = 0x20;

constexpr uint8_t IS31FL37XX_GLOBAL_CURRENT_OFF = 0x00;
constexpr uint8_t IS31FL37XX_GLOBAL_CURRENT_FULL = 0xFF;
constexpr uint8_t IS31FL37XX_FULL = 0xFF;  // full PWM duty, full scale
constexpr uint8_t IS31FL37XX_RESET_VALUE = 0xAE;

// ---- State -----------------------------------------------------------------------------------

// fd 0 until the watch thread opens the buses; entries 0 and 1 then share the bus 1 descriptor.
led_state led_dev[kLedChipCount] = {
    {.fd = 0, .online = 0, .bus = kLedChips[0].bus, .addr = kLedChips[0].addr},
    {.fd = 0, .online = 0, .bus = kLedChips[1].bus, .addr = kLedChips[1].addr},
    {.fd = 0, .online = 0, .bus = kLedChips[2].bus, .addr = kLedChips[2].addr},
};

// Every chip counts as initialised at start: only a chip seen missing is initialised later.
int32_t dev_online[kLedChipCount] = {1, 1, 1};

// ---- Definition ------------------------------------------------------------------------------

const is31fl37xx_chipdef is31fl3743a_cdef = {
    .scale_total = 0xCF,  // 207 / 9 = 23 scaling registers
    .cfg_reg = 0x00,
    .spare1 = 0x00,
    .gcc_reg = 0x01,
    .reset_reg = 0x2F,
    .spare2 = 0x01,
    .scale_start = 0x01,
    .scale_div = 0x09,
    .reset = is31fl3743a_reset,
};

// ---- Helpers ---------------------------------------------------------------------------------

// The i2c-dev message that carries one register write.
static int send_register_write(const led_state* state, uint8_t reg, uint8_t value) {
    uint8_t data[2] = {reg, value};
    i2c_msg message = {};
    message.addr = static_cast<uint16_t>(state->addr & 0xFFFF);
    message.flags = 0;
    message.len = sizeof(data);
    message.buf = data;
    i2c_rdwr_ioctl_data transfer = {};
    transfer.msgs = &message;
    transfer.nmsgs = 1;
    return ioctl(state->fd, I2C_RDWR, &transfer);
}

// ---- Operations ------------------------------------------------------------------------------

int write_reg(led_state* state, uint8_t reg, uint8_t value) {
    const int result = send_register_write(state, reg, value);
    if (result < 0) {
        perror("Unable to send data");
        return 0;
    }
    usleep(1);
    return 1;
}

void select_page(led_state* state, uint8_t page) {
    write_reg(state, IS31FL37XX_REG_UNLOCK, IS31FL37XX_UNLOCK_VALUE);
    write_reg(state, IS31FL37XX_REG_COMMAND, page);
}

// The probe is the unlock write: it changes no LED output. A chip that answers the first write but
// not the second keeps the state it had.
int check_dev(led_state* state, int index) {
    if (!write_reg(state, IS31FL37XX_REG_UNLOCK, IS31FL37XX_UNLOCK_VALUE)) {
        puts("check_dev i2c error");
        state->online = 0;
        dev_online[index] = 0;
        return 0;
    }
    sleep(1);
    if (write_reg(state, IS31FL37XX_REG_UNLOCK, IS31FL37XX_UNLOCK_VALUE)) {
        state->online = 1;
    }
    return 0;
}

void is31fl37xx_init_regs(led_state* state) {
    const is31fl37xx_chipdef* cdef = &is31fl3743a_cdef;
    if (cdef->cfg_reg != IS31FL37XX_NO_REGISTER) {
        select_page(state, IS31FL37XX_PAGE_FUNCTION);
        write_reg(state, cdef->cfg_reg, IS31FL37XX_CONFIG_SHUTDOWN);
    }
    if (cdef->scale_start != IS31FL37XX_NO_REGISTER) {
        select_page(state, IS31FL37XX_PAGE_SCALING);
        if (cdef->scale_div != 0 && cdef->scale_div <= cdef->scale_total) {
            const int count = cdef->scale_total / cdef->scale_div;
            for (int offset = 0; offset < count; offset++) {
                write_reg(state, static_cast<uint8_t>(cdef->scale_start + offset), IS31FL37XX_FULL);
            }
        }
    }
    if (cdef->cfg_reg != IS31FL37XX_NO_REGISTER) {
        select_page(state, IS31FL37XX_PAGE_FUNCTION);
        write_reg(state, cdef->cfg_reg, IS31FL37XX_CONFIG_NORMAL);
    }
    // Page 2 is still selected from the step before.
    if (cdef->gcc_reg != IS31FL37XX_NO_REGISTER) {
        write_reg(state, cdef->gcc_reg, IS31FL37XX_GLOBAL_CURRENT_OFF);
    }
    select_page(state, IS31FL37XX_PAGE_FUNCTION);
    write_reg(state, IS31FL37XX_REG_CONFIG, state->addr == IS31FL37XX_ADDR_OWN_SCAN
                                                    ? IS31FL37XX_CONFIG_RUN_0X20
                                                    : IS31FL37XX_CONFIG_RUN);
    write_reg(state, IS31FL37XX_REG_GLOBAL_CURRENT, IS31FL37XX_GLOBAL_CURRENT_FULL);
    puts("\n\n is31fl37xx_init_regs ok\n");
}

// An id outside 1..81 has no map entry; such a call sends nothing.
static const led_reg* find_led(uint8_t led) {
    if (led < 1 || led > kLedCount) return nullptr;
    return &reg_map[led - 1];
}

void switch_set_led_color(led_state* state, uint8_t led) {
    const led_reg* entry = find_led(led);
    if (entry == nullptr) return;
    select_page(state, IS31FL37XX_PAGE_PWM);
    write_reg(state, entry->chan_reg[2], IS31FL37XX_FULL);
    write_reg(state, entry->chan_reg[1], IS31FL37XX_FULL);
    write_reg(state, entry->chan_reg[0], IS31FL37XX_FULL);
}

void switch_set_led_brightness(led_state* state, uint8_t led) {
    const led_reg* entry = find_led(led);
    if (entry == nullptr) return;
    select_page(state, IS31FL37XX_PAGE_SCALING);
    write_reg(state, entry->chan_reg[0], IS31FL37XX_FULL);
    write_reg(state, entry->chan_reg[1], IS31FL37XX_FULL);
    write_reg(state, entry->chan_reg[2], IS31FL37XX_FULL);
}

// Written without unlock or page selection: reachable only through is31fl3743a_cdef.reset.
int is31fl3743a_reset(led_state* state) {
    write_reg(state, is31fl3743a_cdef.reset_reg, IS31FL37XX_RESET_VALUE);
    return 0;
}

// ---- Tables ----------------------------------------------------------------------------------

// The three channels of an LED are consecutive registers from the one given, except LED 81, whose
// channels all sit on 0xBF.
#define LED_CHANNELS(id, first) {id, {first, first + 1, first + 2}}
const led_reg reg_map[kLedCount] = {
    LED_CHANNELS(1, 0x58),  LED_CHANNELS(2, 0x01),  LED_CHANNELS(3, 0x13),  LED_CHANNELS(4, 0x25),
    LED_CHANNELS(5, 0x37),  LED_CHANNELS(6, 0x49),  LED_CHANNELS(7, 0x5B),  LED_CHANNELS(8, 0x04),
    LED_CHANNELS(9, 0x16),  LED_CHANNELS(10, 0x28), LED_CHANNELS(11, 0x3A), LED_CHANNELS(12, 0x4C),
    LED_CHANNELS(13, 0x5E), LED_CHANNELS(14, 0x07), LED_CHANNELS(15, 0x19), LED_CHANNELS(16, 0x2B),
    LED_CHANNELS(17, 0x3D), LED_CHANNELS(18, 0x4F), LED_CHANNELS(19, 0x61), LED_CHANNELS(20, 0x10),
    LED_CHANNELS(21, 0x22), LED_CHANNELS(22, 0x34), LED_CHANNELS(23, 0x46), LED_CHANNELS(24, 0x70),
    LED_CHANNELS(25, 0x16), LED_CHANNELS(26, 0x3A), LED_CHANNELS(27, 0x5E), LED_CHANNELS(28, 0xA6),
    LED_CHANNELS(29, 0x82), LED_CHANNELS(30, 0x6D), LED_CHANNELS(31, 0x13), LED_CHANNELS(32, 0x37),
    LED_CHANNELS(33, 0x5B), LED_CHANNELS(34, 0x0D), LED_CHANNELS(35, 0x1F), LED_CHANNELS(36, 0x31),
    LED_CHANNELS(37, 0x43), LED_CHANNELS(38, 0x55), LED_CHANNELS(39, 0x67), LED_CHANNELS(40, 0x79),
    LED_CHANNELS(41, 0x8B), LED_CHANNELS(42, 0x9D), LED_CHANNELS(43, 0x0A), LED_CHANNELS(44, 0x1C),
    LED_CHANNELS(45, 0x2E), LED_CHANNELS(46, 0x40), LED_CHANNELS(47, 0x52), LED_CHANNELS(48, 0x64),
    LED_CHANNELS(49, 0x76), LED_CHANNELS(50, 0x88), LED_CHANNELS(51, 0x9A), LED_CHANNELS(52, 0x07),
    LED_CHANNELS(53, 0x19), LED_CHANNELS(54, 0x2B), LED_CHANNELS(55, 0x3D), LED_CHANNELS(56, 0x4F),
    LED_CHANNELS(57, 0x61), LED_CHANNELS(58, 0x73), LED_CHANNELS(59, 0x85), LED_CHANNELS(60, 0x97),
    LED_CHANNELS(61, 0x04), LED_CHANNELS(62, 0x16), LED_CHANNELS(63, 0x28), LED_CHANNELS(64, 0x3A),
    LED_CHANNELS(65, 0x4C), LED_CHANNELS(66, 0x5E), LED_CHANNELS(67, 0x70), LED_CHANNELS(68, 0x82),
    LED_CHANNELS(69, 0x94), LED_CHANNELS(70, 0x01), LED_CHANNELS(71, 0x13), LED_CHANNELS(72, 0x25),
    LED_CHANNELS(73, 0x37), LED_CHANNELS(74, 0x49), LED_CHANNELS(75, 0x5B), LED_CHANNELS(76, 0x6D),
    LED_CHANNELS(77, 0x7F), LED_CHANNELS(78, 0x91), LED_CHANNELS(79, 0xB2), LED_CHANNELS(80, 0xC4),
    {81, {0xBF, 0xBF, 0xBF}},
};
#undef LED_CHANNELS

// ---- Entry -----------------------------------------------------------------------------------

// Opens each bus device once, for the chips that hang on it; never closed.
static void open_buses() {
    for (int chip = 0; chip < kLedChipCount; chip++) {
        const led_chip& definition = kLedChips[chip];
        int shared = 0;
        while (shared < chip && strcmp(kLedChips[shared].bus_device, definition.bus_device) != 0) shared++;
        if (shared < chip) {
            led_dev[chip].fd = led_dev[shared].fd;
            continue;
        }
        const int fd = open(devicePath(definition.bus_device).c_str(), O_RDWR);
        if (fd < 0) printf("can not open %s %s\n", definition.bus_name, definition.bus_device);
        led_dev[chip].fd = fd;
    }
}

// What a chip lights after its initialisation: colour of first..last, then brightness of
// first..last, then colour and brightness of `extra` unless it is 0.
static void light_chip(led_state* state, const led_range& leds) {
    for (int led = leds.first; led <= leds.last; led++) {
        switch_set_led_color(state, static_cast<uint8_t>(led));
    }
    for (int led = leds.first; led <= leds.last; led++) {
        switch_set_led_brightness(state, static_cast<uint8_t>(led));
    }
    if (leds.extra != 0) {
        switch_set_led_color(state, leds.extra);
        switch_set_led_brightness(state, leds.extra);
    }
}

void* ledTest(void* /*arg*/) {
    open_buses();
    for (;;) {
        for (int index = 0; index < kLedChipCount; index++) {
            led_state* state = &led_dev[index];
            check_dev(state, index);
            if (state->online == 1 && dev_online[index] == 0) {
                puts("need init !!");
                is31fl37xx_init_regs(state);
                light_chip(state, kLedChips[index].leds);
                dev_online[index] = 1;
            }
        }
        sleep(1);
    }
    return nullptr;
}
