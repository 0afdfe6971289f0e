// Averaging of the newest frames of one channel.
#pragma once

#include <deque>
#include <span>
#include <vector>

namespace bl {

/// Element-wise mean of the newest n frames (frames are ordered oldest first,
/// newest last). n is clamped to 1 ... frames.size(), so while fewer than n
/// frames exist all of them are averaged. Throws InvalidArgument for an empty
/// list or frames of different lengths.
std::vector<double> frame_average(std::span<const std::vector<double>> frames, int n);
/// The same over the rolling buffer the frame pipeline keeps per channel.
std::vector<double> frame_average(const std::deque<std::vector<double>>& frames, int n);
/// The same written into out, which must have the frames' length (and may not
/// be one of them); out is left as it was when the frames cannot be averaged.
void frame_average_into(const std::deque<std::vector<double>>& frames, int n, std::span<double> out);

}  // namespace bl
