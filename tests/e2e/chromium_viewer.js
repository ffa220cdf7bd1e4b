// A WebRTC viewer in headless Chromium, driven like aiortc_viewer.py over
// standard input and output: it prints "offer <base64 SDP>" (an H.264
// receive-only offer with its candidates), reads "answer <base64 SDP>", then
// reports "frame <width>x<height> <frames decoded>" about ten times a second
// while frames are decoded, and "ice <state>" on every ICE state change.
// With --send-audio it also sends a tone (a viewer with a microphone).
// It uses the system Chromium and never downloads a browser.

const readline = require('readline');
const { chromium } = require('playwright-core');

function say(line) {
  process.stdout.write(line + '\n');
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--headless',
      // Loopback candidates: the tests run where loopback is the only interface.
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = await browser.newPage();
  page.on('console', (msg) => say('console ' + msg.text()));
  await page.exposeFunction('report', (line) => say(line));
  await page.setContent('<video id="v" autoplay muted playsinline></video>');

  const sendAudio = process.argv.includes('--send-audio');
  const offer = await page.evaluate(async (sendAudio) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    if (sendAudio) {
      const ctx = new AudioContext();
      const tone = ctx.createOscillator();
      const out = ctx.createMediaStreamDestination();
      tone.connect(out);
      tone.start();
      pc.addTrack(out.stream.getAudioTracks()[0], out.stream);
    }
    pc.oniceconnectionstatechange = () => window.report('ice ' + pc.iceConnectionState);
    pc.ontrack = (e) => {
      document.getElementById('v').srcObject = e.streams[0] || new MediaStream([e.track]);
    };
    await pc.setLocalDescription(await pc.createOffer());
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        pc.onicegatheringstatechange = () => {
          if (pc.iceGatheringState === 'complete') resolve();
        };
      });
    }
    return pc.localDescription.sdp;
  }, sendAudio);
  say('offer ' + Buffer.from(offer).toString('base64'));

  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const [word, arg] = line.split(' ');
    if (word === 'answer') {
      const sdp = Buffer.from(arg, 'base64').toString();
      const err = await page.evaluate(async (sdp) => {
        try {
          await window.pc.setRemoteDescription({ type: 'answer', sdp });
        } catch (e) {
          return String(e);
        }
        setInterval(async () => {
          const stats = await window.pc.getStats();
          stats.forEach((s) => {
            if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 0) {
              window.report(`frame ${s.frameWidth}x${s.frameHeight} ${s.framesDecoded}`);
            }
          });
        }, 100);
        return '';
      }, sdp);
      if (err) say('error ' + err);
    } else if (word === 'close') {
      await page.evaluate(() => window.pc.close());
      say('closed');
    }
  }
  await browser.close();
})().catch((e) => {
  say('error ' + e);
  process.exit(1);
});
