#pragma once
// The link's clocks, in milliseconds. The product always runs with the values below; tests give
// shorter ones so that a back-off or a deadline does not make them slow.

struct LinkTiming
{
    int handshakeMs = 10000;    // from open() to the fleet's welcome
    int pingIntervalMs = 15000; // a ping while the link is up
    int pongDeadlineMs = 10000; // a pong must follow within this
    int firstRetryMs = 1000;    // back-off after the first failure, doubling ...
    int longestRetryMs = 30000; // ... up to this
    int stableMs = 30000;       // a link up this long resets the back-off
};
