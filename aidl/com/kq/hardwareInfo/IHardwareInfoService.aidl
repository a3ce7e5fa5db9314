// The binder interface of hardware_info_service, registered under its descriptor
// "com.kq.hardwareInfo.IHardwareInfoService". Transaction codes follow the order of the
// methods, from 1. Peripherals are items "type:value", such as "wifi:null".
package com.kq.hardwareInfo;

interface IHardwareInfoService {
    // Always true; `peripherals` receives the device's peripheral list, one item per row of its
    // table. The reply carries the return value before the list.
    boolean getHardwareInfo(out List<String> peripherals);
    // Whether the given peripheral list (not null, no null item) fits this device.
    boolean isMatchHardwareInfo(in List<String> peripherals);
}
