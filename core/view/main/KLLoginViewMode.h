#pragma once

// The pages of the login window's stacked widget, in page order.
enum KLLoginViewMode
{
    KLLoginViewModeLogin = 0,         // account and password
    KLLoginViewModeVerifyPhone = 1,   // phone number and verification code (password reset, step 1)
    KLLoginViewModeResetPassword = 2, // the new password twice (password reset, step 2)
};
