/*
 * The presentation runtime of Tolvane courseware. The program copies this folder over every prepared
 * package, so every package plays on this file, whatever it was made with.
 *
 * A package's template.html holds one element with the id "presentation" whose children with the
 * class "page" are the pages, numbered from 1 in document order. Inside a page, an element with
 * data-step="n" (n >= 1) is revealed at animation step n; step 0 shows only what has no data-step.
 * The last step of a page is its highest data-step. Media elements (<video>, <audio>) are addressed
 * by their id; their files lie under "data/pres/<id>.mp4" or ".mp3".
 *
 * The program drives the page with Presentation.Prev(), Presentation.Next() and
 * Presentation.JumpToAnim(step, page, 1) (the third argument is not used), and listens on the web
 * channel object "QtCourseWebViewHandler":
 *   onPptInfo(width, height, pageCount)   once, when the channel is up (the design size);
 *   onPageInfo(page, step)                after every navigation call and every page or step change,
 *                                         and once after onPptInfo;
 *   onPlayMedia(id, kind, isPaused)       a media element started ("false") or paused ("true");
 *   onVideoPlay(id, x, y, w, h)           a video element started, its box in view pixels;
 *   onAudioPlay(id)                       an audio element was pressed (its button, below).
 * Numbers travel as text, except the video box (CSS pixels of the page, which are the view's pixels at
 * zoom 1). Each audio element is shown as a play button of the runtime's: the engine's own audio
 * controls keep their clicks from the page. A click on the page elsewhere, or the arrow keys, step
 * through it. Without the channel (a package opened alone) the pages still play; nothing is reported.
 */
(function () {
    'use strict';

    var stage = null;
    var pages = [];
    var page = 0; // 0 until the pages are found
    var step = 0;
    var bridge = null;

    function toInt(value) {
        var n = Number(value);
        return isFinite(n) ? Math.trunc(n) : NaN;
    }

    function lastStepOf(n) {
        var last = 0;
        if (n < 1 || n > pages.length) {
            return 0;
        }
        var stepped = pages[n - 1].querySelectorAll('[data-step]');
        for (var i = 0; i < stepped.length; ++i) {
            var s = toInt(stepped[i].getAttribute('data-step'));
            if (s > last) {
                last = s;
            }
        }
        return last;
    }

    function report() {
        if (bridge && page > 0) {
            bridge.onPageInfo(String(page), String(step));
        }
    }

    // Media of a page that is left stop there: a hidden element would otherwise go on sounding.
    function pauseMediaOf(n) {
        if (n < 1 || n > pages.length) {
            return;
        }
        var media = pages[n - 1].querySelectorAll('video, audio');
        for (var i = 0; i < media.length; ++i) {
            if (!media[i].paused) {
                media[i].pause();
            }
        }
    }

    function render() {
        for (var p = 0; p < pages.length; ++p) {
            var current = p + 1 === page;
            pages[p].classList.toggle('current', current);
            var stepped = pages[p].querySelectorAll('[data-step]');
            for (var i = 0; i < stepped.length; ++i) {
                stepped[i].classList.toggle('shown', current && toInt(stepped[i].getAttribute('data-step')) <= step);
            }
        }
    }

    function go(toPage, toStep) {
        if (toPage !== page) {
            pauseMediaOf(page);
        }
        page = toPage;
        step = toStep;
        render();
    }

    function next() {
        if (page < 1) {
            return;
        }
        if (step < lastStepOf(page)) {
            go(page, step + 1);
        } else if (page < pages.length) {
            go(page + 1, 0);
        }
    }

    function prev() {
        if (page < 1) {
            return;
        }
        if (step > 0) {
            go(page, step - 1);
        } else if (page > 1) {
            go(page - 1, lastStepOf(page - 1));
        }
    }

    // A page that does not exist leaves the place as it is; a step past the page's last step shows
    // the last one, a negative or unreadable step the first.
    function jump(toStep, toPage) {
        var p = toInt(toPage);
        if (!(p >= 1 && p <= pages.length)) {
            return;
        }
        var s = toInt(toStep);
        if (!(s >= 0)) {
            s = 0;
        }
        go(p, Math.min(s, lastStepOf(p)));
    }

    // Every call reports the place afterwards, also when nothing moved (the first page's first step,
    // the last page's last step, a page that does not exist), so the caller always learns where the
    // page stands.
    window.Presentation = {
        Next: function () {
            next();
            report();
        },
        Prev: function () {
            prev();
            report();
        },
        JumpToAnim: function (toStep, toPage) {
            jump(toStep, toPage);
            report();
        },
        page: function () {
            return page;
        },
        step: function () {
            return step;
        },
        pageCount: function () {
            return pages.length;
        },
        lastStep: function (n) {
            return lastStepOf(toInt(n));
        }
    };

    function designSize() {
        var width = toInt(stage.getAttribute('data-width'));
        var height = toInt(stage.getAttribute('data-height'));
        return {
            width: width > 0 ? width : 1024,
            height: height > 0 ? height : 768
        };
    }

    // Text scales with the view so a page looks the same in a small preview and full screen; boxes
    // are placed in percent of the view, as the package's overlays are.
    function fitText() {
        var size = designSize();
        var scale = Math.min(window.innerWidth / size.width, window.innerHeight / size.height);
        document.documentElement.style.fontSize = Math.max(4, 16 * scale) + 'px';
    }

    function isInteractive(element) {
        return element.closest('video, audio, a, button, input, select, textarea') !== null;
    }

    function wireMedia(element) {
        var kind = element.tagName.toLowerCase();
        element.addEventListener('play', function () {
            if (!bridge) {
                return;
            }
            bridge.onPlayMedia(element.id, kind, 'false');
            if (kind === 'video') {
                var box = element.getBoundingClientRect();
                bridge.onVideoPlay(element.id, box.left, box.top, box.width, box.height);
            }
        });
        element.addEventListener('pause', function () {
            if (bridge) {
                bridge.onPlayMedia(element.id, kind, 'true');
            }
        });
        if (kind === 'audio') {
            addSoundButton(element);
        }
    }

    // A press on an audio element is reported before it plays or pauses, so the program can take the
    // sound over (and silence the element) in class.
    function press(audio) {
        if (bridge) {
            bridge.onAudioPlay(audio.id);
        }
        if (audio.paused) {
            var started = audio.play();
            if (started && typeof started.catch === 'function') {
                started.catch(function () {});
            }
        } else {
            audio.pause();
        }
    }

    // The engine's own audio controls keep their clicks to themselves, so the page never learns of a
    // press on them. Each audio element gets a button of ours in its place instead: it takes the
    // element's box (class, style, animation step) and plays or pauses it.
    function addSoundButton(audio) {
        var button = document.createElement('button');
        button.type = 'button';
        button.className = ('sound-button ' + audio.className).trim();
        button.setAttribute('data-audio', audio.id);
        button.setAttribute('aria-label', 'Play or pause the sound');
        ['style', 'data-step', 'data-effect', 'title'].forEach(function (name) {
            if (audio.hasAttribute(name)) {
                button.setAttribute(name, audio.getAttribute(name));
            }
        });
        audio.removeAttribute('controls');
        audio.removeAttribute('data-step');
        audio.parentNode.insertBefore(button, audio.nextSibling);
        button.addEventListener('click', function (event) {
            event.stopPropagation();
            press(audio);
        });
        audio.addEventListener('click', function () {
            press(audio);
        });
        audio.addEventListener('play', function () {
            button.classList.add('playing');
        });
        audio.addEventListener('pause', function () {
            button.classList.remove('playing');
        });
    }

    function onKey(event) {
        switch (event.key) {
        case 'ArrowRight':
        case 'ArrowDown':
        case 'PageDown':
        case ' ':
            window.Presentation.Next();
            break;
        case 'ArrowLeft':
        case 'ArrowUp':
        case 'PageUp':
            window.Presentation.Prev();
            break;
        default:
            return;
        }
        event.preventDefault();
    }

    function connectChannel() {
        if (!(window.qt && window.qt.webChannelTransport && typeof window.QWebChannel === 'function')) {
            return;
        }
        new window.QWebChannel(window.qt.webChannelTransport, function (channel) {
            var handler = channel.objects.QtCourseWebViewHandler;
            if (!handler) {
                return;
            }
            bridge = handler;
            var size = designSize();
            bridge.onPptInfo(String(size.width), String(size.height), String(pages.length));
            report();
        });
    }

    function start() {
        stage = document.getElementById('presentation');
        if (!stage) {
            return;
        }
        pages = Array.prototype.slice.call(stage.querySelectorAll('.page'));
        var media = stage.querySelectorAll('video, audio');
        for (var m = 0; m < media.length; ++m) {
            wireMedia(media[m]);
        }
        stage.addEventListener('click', function (event) {
            if (!isInteractive(event.target)) {
                window.Presentation.Next();
            }
        });
        document.addEventListener('keydown', onKey);
        window.addEventListener('resize', fitText);
        fitText();
        if (pages.length > 0) {
            go(1, 0);
        }
        connectChannel();
    }

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', start);
    } else {
        start();
    }
})();
