// The binder interface of rgb_leds_service, registered under its descriptor
// "com.kq.rgbleds.IRgbLedsService". Transaction codes follow the order of the methods, from 1.
// Every method answers with the ok status; the outcome is the return value.
package com.kq.rgbleds;

interface IRgbLedsService {
    // Sets the colour (0xRRGGBB) of LED `id` (1 to 81); true when its chip attribute was written.
    boolean setRgbColor(int id, int color);
    // Sets the brightness of LED `id`; true when its chip attribute was written.
    boolean setRgbBrightness(int id, int brightness);
    // Hands the effect file at `path` (not null) to the LED driver; always 0.
    int loadXmlFile(String path);
    // Stops the running effect; 1 when the stop value was written.
    int stopLampEffect();
    // The brightness of LED `id` as the driver reports it.
    int getRgbBrightness(int id);
    // The colour of LED `id` as the driver reports it.
    int getRgbColor(int id);
    // Starts an effect on LED `id`; 1 when the command was written.
    int setRgbEffect(int id, int type, int color, int brightness, int cont, int val);
    // Sets colour and brightness of every listed LED (`ids` not null); the last brightness write's outcome.
    boolean setLedList(in int[] ids, int color, int brightness);
}
