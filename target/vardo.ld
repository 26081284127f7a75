/* Process image of the monitor on the target board. The first 64 KiB stay unmapped so
   that a null pointer faults; everything lies below the tick counter's page. */
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);
    stack PT_LOAD FLAGS(6);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x00010000;
    .text : {
        KEEP(*(.text._start))
        *(.text .text.*)
    } :text
    .rodata : {
        *(.rodata .rodata.*)
    } :text

    /* The initial thread's stack, with an unmapped page below it: an overflow faults
       instead of overwriting the code or the data. */
    . = ALIGN(0x1000) + 0x1000;
    .stack : {
        KEEP(*(.stack))
    } :stack

    /* Own page for writable data, so the loader can map the segments separately. */
    . = ALIGN(0x1000);
    .data : {
        *(.data .data.*)
    } :data
    .init_array : {
        *(.init_array .init_array.*)
    } :data
    .bss : {
        *(.bss .bss.* COMMON)
    } :data
    __image_end = .;

    /DISCARD/ : {
        *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
    }
}

/* Nothing runs before main that could initialize globals. */
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run on the target board")
ASSERT(__image_end <= 0x0D800000, "the image overlaps the device registers")
