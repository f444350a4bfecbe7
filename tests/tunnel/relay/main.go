// A relay for tests and benchmarks: it accepts the agent's WebSocket,
// checks the upgrade and the handshake, and then runs a yamux session as the
// client. Every TCP connection to its front port becomes one yamux stream,
// spliced byte for byte, so tests send real HTTP requests through the tunnel
// with any client.
//
// It prints one line per event on standard output:
//
//	listening ws=ADDR front=ADDR
//	upgrade ok | upgrade bad: WHY
//	hello ok agent=A version=V | hello bad: WHY
//	session up | session down: WHY
//
// -mode picks how it treats the agent: ok, http401, http403, http500,
// close4401, close4401reset (the close frame, then the TCP connection reset
// at once, without waiting for the agent's close frame), okfalse, echo (a
// refusal quoting the token), proto2, bigack, notjson, silent (after the
// handshake it reads nothing more, so pings go unanswered), hang (it never
// answers the handshake) and hostile (after the handshake, each new session
// gets the next of: bytes that are no yamux frame, a message over 16 MiB, a
// stream overrunning its receive window, a stream id opened twice; from the
// fifth session on it behaves as ok). A hostile session prints
//
//	hostile KIND
//	goaway code=N | session down: WHY
package main

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	listenAddr = flag.String("listen", "127.0.0.1:0", "address of the WebSocket endpoint")
	frontAddr  = flag.String("front", "127.0.0.1:0", "address whose connections become streams")
	path       = flag.String("path", "/agent", "the WebSocket path")
	token      = flag.String("token", "", "the shared token the agent must present")
	mode       = flag.String("mode", "ok", "how the agent is treated")
	window     = flag.Int("window", 256*1024, "the yamux receive window of each stream")
	certFile   = flag.String("cert", "", "with -key: serve wss:// with this certificate")
	keyFile    = flag.String("key", "", "the certificate's key")
)

var (
	hostileSessions int
	outMu           sync.Mutex
	current         *yamux.Session
	curMu           sync.Mutex
)

func event(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

type hello struct {
	Protocol int    `json:"protocol"`
	Token    string `json:"token"`
	Agent    string `json:"agent"`
	Version  string `json:"version"`
}

// wsConn is the session's byte stream: binary messages in, one binary
// message per write out.
type wsConn struct {
	c   *websocket.Conn
	r   io.Reader
	wmu sync.Mutex
}

func (w *wsConn) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			mt, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			if mt != websocket.BinaryMessage {
				return 0, errors.New("text message during the session")
			}
			w.r = r
		}
		n, err := w.r.Read(p)
		if err == io.EOF {
			w.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *wsConn) Write(p []byte) (int, error) {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsConn) Close() error { return w.c.Close() }

// The upgrade request may carry only what RFC 6455 asks of a client.
func checkUpgrade(r *http.Request) error {
	allowed := map[string]bool{"Upgrade": true, "Connection": true, "Sec-Websocket-Key": true, "Sec-Websocket-Version": true}
	for name := range r.Header {
		if !allowed[name] {
			return fmt.Errorf("header %s", name)
		}
	}
	return nil
}

// The first message must be the compact Hello with its keys in order.
func checkHello(mt int, msg []byte) (hello, error) {
	var h hello
	if mt != websocket.TextMessage {
		return h, errors.New("not a text message")
	}
	if err := json.Unmarshal(msg, &h); err != nil {
		return h, err
	}
	canon, _ := json.Marshal(h)
	if !bytes.Equal(canon, msg) {
		return h, fmt.Errorf("not in canonical form: %s", msg)
	}
	if h.Protocol != 1 || h.Agent != "zelvora" {
		return h, fmt.Errorf("protocol %d agent %q", h.Protocol, h.Agent)
	}
	return h, nil
}

func reply(c *websocket.Conn, v interface{}) {
	b, _ := json.Marshal(v)
	c.WriteMessage(websocket.TextMessage, b)
}

func handle(w http.ResponseWriter, r *http.Request) {
	switch *mode {
	case "http401":
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	case "http403":
		http.Error(w, "forbidden", http.StatusForbidden)
		return
	case "http500":
		http.Error(w, "broken", http.StatusInternalServerError)
		return
	}
	if err := checkUpgrade(r); err != nil {
		event("upgrade bad: %v", err)
	} else {
		event("upgrade ok")
	}
	up := websocket.Upgrader{}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		event("upgrade bad: %v", err)
		return
	}
	defer c.Close()
	mt, msg, err := c.ReadMessage()
	if err != nil {
		event("hello bad: %v", err)
		return
	}
	h, err := checkHello(mt, msg)
	if err != nil {
		event("hello bad: %v", err)
	} else {
		event("hello ok agent=%s version=%s", h.Agent, h.Version)
	}
	refuse := func(code int, text string) {
		c.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, text), time.Now().Add(time.Second))
		c.ReadMessage() // until the agent goes
	}
	switch {
	case *mode == "close4401reset":
		c.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(4401, "unauthorized"), time.Now().Add(time.Second))
		if tc, ok := c.UnderlyingConn().(*net.TCPConn); ok {
			tc.SetLinger(0)
		}
		c.UnderlyingConn().Close()
		return
	case *mode == "close4401" || h.Token != *token:
		refuse(4401, "unauthorized")
		return
	case *mode == "okfalse":
		reply(c, map[string]interface{}{"ok": false, "protocol": 1, "message": "agent kapalı"})
		return
	case *mode == "echo":
		reply(c, map[string]interface{}{"ok": false, "protocol": 1, "message": "anahtar " + h.Token + " tanınmadı"})
		return
	case *mode == "proto2":
		reply(c, map[string]interface{}{"ok": true, "protocol": 2, "relay": "test-relay"})
		return
	case *mode == "bigack":
		reply(c, map[string]interface{}{"ok": true, "protocol": 1, "relay": "test-relay", "pad": strings.Repeat("x", 5000)})
		c.ReadMessage()
		return
	case *mode == "notjson":
		c.WriteMessage(websocket.TextMessage, []byte("merhaba"))
		c.ReadMessage()
		return
	case *mode == "hang":
		c.ReadMessage()
		return
	}
	reply(c, map[string]interface{}{"ok": true, "protocol": 1, "relay": "test-relay", "extra": "ignored"})
	if *mode == "hostile" {
		curMu.Lock()
		n := hostileSessions
		hostileSessions++
		curMu.Unlock()
		if n < len(hostileInputs) {
			sendHostile(c, hostileInputs[n])
			return
		}
	}
	if *mode == "silent" {
		event("session up")
		time.Sleep(time.Hour)
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.KeepAliveInterval = 15 * time.Second
	cfg.LogOutput = io.Discard
	s, err := yamux.Client(&wsConn{c: c}, cfg)
	if err != nil {
		event("session down: %v", err)
		return
	}
	curMu.Lock()
	current = s
	curMu.Unlock()
	event("session up")
	<-s.CloseChan()
	event("session down: closed")
}

// A yamux frame header: version 0, type, flags, stream id, length.
func frame(typ byte, flags uint16, id, length uint32) []byte {
	b := make([]byte, 12)
	b[1] = typ
	binary.BigEndian.PutUint16(b[2:], flags)
	binary.BigEndian.PutUint32(b[4:], id)
	binary.BigEndian.PutUint32(b[8:], length)
	return b
}

const (
	typeData, typeWindowUpdate, typeGoAway = 0, 1, 3
	flagSYN                                = 1
)

type hostileInput struct {
	kind     string
	messages [][]byte
}

var hostileInputs = []hostileInput{
	{"garbage", [][]byte{[]byte("GET / HTTP/1.1\r\nHost: relay\r\n\r\n")}},
	{"oversize", [][]byte{make([]byte, 16<<20+1)}},
	{"window", [][]byte{append(frame(typeData, flagSYN, 1, 256<<10+1), make([]byte, 256<<10+1)...)}},
	{"reuse", [][]byte{frame(typeWindowUpdate, flagSYN, 1, 0), frame(typeWindowUpdate, flagSYN, 1, 0)}},
}

// Sends one hostile input, then reads until the agent ends the session,
// printing the go-away it sends (if any).
func sendHostile(c *websocket.Conn, in hostileInput) {
	event("hostile %s", in.kind)
	for _, m := range in.messages {
		if err := c.WriteMessage(websocket.BinaryMessage, m); err != nil {
			event("session down: %v", err)
			return
		}
	}
	c.SetReadDeadline(time.Now().Add(30 * time.Second))
	for {
		_, msg, err := c.ReadMessage()
		if err != nil {
			event("session down: %v", err)
			return
		}
		for len(msg) >= 12 {
			if msg[1] == typeGoAway {
				event("goaway code=%d", binary.BigEndian.Uint32(msg[8:12]))
			}
			n := 12
			if msg[1] == typeData {
				n += int(binary.BigEndian.Uint32(msg[8:12]))
			}
			if n > len(msg) {
				break
			}
			msg = msg[n:]
		}
	}
}

func splice(front net.Conn) {
	defer front.Close()
	curMu.Lock()
	s := current
	curMu.Unlock()
	if s == nil || s.IsClosed() {
		return
	}
	st, err := s.OpenStream()
	if err != nil {
		return
	}
	defer st.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(front, st)
		front.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(st, front)
	st.Close()
	<-done
}

func main() {
	flag.Parse()
	log.SetOutput(os.Stderr)
	wsl, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		log.Fatal(err)
	}
	fl, err := net.Listen("tcp", *frontAddr)
	if err != nil {
		log.Fatal(err)
	}
	event("listening ws=%s front=%s", wsl.Addr(), fl.Addr())
	go func() {
		for {
			c, err := fl.Accept()
			if err != nil {
				return
			}
			go splice(c)
		}
	}()
	mux := http.NewServeMux()
	mux.HandleFunc(*path, handle)
	if *certFile != "" {
		log.Fatal(http.ServeTLS(wsl, mux, *certFile, *keyFile))
	}
	log.Fatal(http.Serve(wsl, mux))
}
