#pragma once

#include <QString>

#include "media/Grabber.h"

namespace quorvi {

// What a frame counter shows: "HH:MM:SS:hh" from a frame's sample time (hundredths), or
// "HH:MM:SS:FF" from its DV timecode when the source carries one.
inline QString frameTimeText(const media::Grabber& grabber, int frameId) {
  auto info = [&](TFrameInfoId item) { return grabber.GetFrameInfo(frameId, item); };
  auto text = [](quint32 a, quint32 b, quint32 c, quint32 d) {
    return QString::asprintf("%.2u:%.2u:%.2u:%.2u", a, b, c, d);
  };
  if (info(fi_DVTimeCode_IsAvailable) != 0)
    return text(info(fi_DVTimeCode_Hour), info(fi_DVTimeCode_Min), info(fi_DVTimeCode_Sec),
                info(fi_DVTimeCode_Ff));
  return text(info(fi_SampleTime_Hour), info(fi_SampleTime_Min), info(fi_SampleTime_Sec),
              info(fi_SampleTime_Hs));
}

}  // namespace quorvi
