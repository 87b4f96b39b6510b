/*
 * Declares an initializer without arguments; its definition returns 0 on every call.
 */
#pragma once
int VolAttr_Init();
