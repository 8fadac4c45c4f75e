#pragma once
// The commands that create or change a sync task, read its stored settings and remove it.

void Cgi_Set_Task_Setting();
void Cgi_Get_Task_Setting();
void Cgi_Remove_Task();
