"""A real remote peer for the live preview: GStreamer's webrtcbin in the test process, answering the
device's offer and decoding what arrives (rtph264depay ! h264parse ! avdec_h264). Needs python3-gi,
gir1.2-gst-plugins-bad-1.0 and gstreamer1.0-libav.

    peer = WebRTCPeer()
    viewer = gw.add_preview_viewer(peer.deliver, candidate_as_string=True)
    peer.send = viewer.send
    ...
    peer.frames, peer.sizes
"""

import json
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)


class WebRTCPeer:
    def __init__(self):
        self.send = None  # set by the caller: relays a message to the device
        self.lock = threading.Lock()
        self.frames = 0  # decoded frames
        self.frame_times = []  # time.monotonic() of each decoded frame
        self.sizes = set()  # (width, height) of decoded frames
        self.errors = []
        self.offers = 0
        self.pipe = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "recv")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipe.add(self.webrtc)
        # A receiving transceiver for H.264, so the answer accepts the device's video.
        self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                         Gst.Caps.from_string("application/x-rtp,media=video,encoding-name=H264,"
                                              "clock-rate=90000,payload=96"))
        self.webrtc.connect("on-ice-candidate", self._on_ice_candidate)
        self.webrtc.connect("pad-added", self._on_pad_added)
        self.pipe.set_state(Gst.State.PLAYING)

    def close(self):
        self.pipe.set_state(Gst.State.NULL)

    # -- messages from the device (relayed by the gateway; called on its loop thread)

    def deliver(self, text):
        msg = json.loads(text)
        if msg.get("type") == "preview_offer":
            self.offers += 1
            threading.Thread(target=self._answer, args=(msg["sdp"],), daemon=True).start()
        elif msg.get("type") == "preview_ice":
            c = msg["candidate"]
            self.webrtc.emit("add-ice-candidate", c["sdpMLineIndex"], c["candidate"])

    def _answer(self, sdp_text):
        ok, sdp = GstSdp.SDPMessage.new_from_text(sdp_text)
        if ok != GstSdp.SDPResult.OK:
            self.errors.append("offer does not parse")
            return
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", offer, promise)
        promise.wait()
        promise = Gst.Promise.new()
        self.webrtc.emit("create-answer", None, promise)
        promise.wait()
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply else None
        if answer is None:
            self.errors.append(f"no answer: {reply.to_string() if reply else None}")
            return
        promise = Gst.Promise.new()
        self.webrtc.emit("set-local-description", answer, promise)
        promise.wait()
        self.send({"type": "preview_answer", "sdp": answer.sdp.as_text(), "sdpType": "answer"})

    def _on_ice_candidate(self, _element, mline, candidate):
        self.send({"type": "preview_ice",
                   "candidate": {"candidate": candidate, "sdpMid": "video0", "sdpMLineIndex": mline,
                                 "usernameFragment": None}})

    # -- media

    def _on_pad_added(self, _element, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        decode = Gst.parse_bin_from_description(
            "rtph264depay ! h264parse ! avdec_h264 ! fakesink name=sink signal-handoffs=true sync=false", True)
        self.pipe.add(decode)
        decode.sync_state_with_parent()
        decode.get_by_name("sink").connect("handoff", self._on_frame)
        pad.link(decode.get_static_pad("sink"))

    def _on_frame(self, _sink, _buffer, pad):
        caps = pad.get_current_caps()
        s = caps.get_structure(0) if caps else None
        with self.lock:
            self.frames += 1
            self.frame_times.append(time.monotonic())
            if s is not None:
                self.sizes.add((s.get_value("width"), s.get_value("height")))
